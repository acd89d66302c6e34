#include "query/update_source.h"

#include "query/tis620_codec.h"

namespace zem {
namespace {

std::string Decode(const char* text, unsigned length) {
  std::string out;
  Tis620Codec::Instance().DecodeAppend(std::string_view(text, length), out);
  return out;
}

// Decimal text without the zeros that do not change its value: "-012.50" -> "-12.5".
std::string NormalDecimal(std::string_view text) {
  std::string sign;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    if (text.front() == '-') sign = "-";
    text.remove_prefix(1);
  }
  std::string_view whole = text;
  std::string_view fraction;
  if (const size_t point = text.find('.'); point != std::string_view::npos) {
    whole = text.substr(0, point);
    fraction = text.substr(point + 1);
  }
  while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  std::string result(whole.empty() ? "0" : whole);
  if (!fraction.empty()) result.append(".").append(fraction);
  if (result == "0") sign.clear();
  return sign + result;
}

// The value of a fetched column in the form that a delta carries it.
std::optional<SqlValue> FetchedValue(const SourceColumn& column,
                                     const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  if (column.mapping.form == ValueForm::kBinary) return SqlValue{*raw, true};
  std::string packet_form;
  if (!FormatPacketValue(column.mapping.form, *raw, packet_form)) return std::nullopt;
  PacketField field;
  field.name = column.mapping.field.name;
  field.type = column.mapping.field.type;
  return ToSqlValue(field, packet_form);
}

}  // namespace

UpdateSource::UpdateSource(MySQLQuery& query) {
  query.FetchAll = true;
  const ResultHandle result = query.Open();

  const unsigned count = mysql_num_fields(result.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(result.get());
  const std::vector<ColumnMapping> mappings = MapColumns(fields, count);
  std::string target_alias;
  for (unsigned i = 0; i < count; ++i) {
    const MYSQL_FIELD& field = fields[i];
    SourceColumn column;
    column.mapping = mappings[i];
    const bool from_table = field.org_table_length > 0 && field.org_name_length > 0;
    if (from_table && table_.empty()) {
      database_ = Decode(field.db, field.db_length);
      table_ = Decode(field.org_table, field.org_table_length);
      target_alias = Decode(field.table, field.table_length);
    }
    // A column belongs to the target when it comes from the same occurrence of the same table
    // (a self join names the table twice under two aliases).
    if (from_table && Decode(field.db, field.db_length) == database_ &&
        Decode(field.org_table, field.org_table_length) == table_ &&
        Decode(field.table, field.table_length) == target_alias) {
      column.base_name = Decode(field.org_name, field.org_name_length);
      column.primary_key = (field.flags & PRI_KEY_FLAG) != 0;
      column.single_float = field.type == MYSQL_TYPE_FLOAT;
    }
    columns_.push_back(std::move(column));
  }

  while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
    const unsigned long* lengths = mysql_fetch_lengths(result.get());
    auto& values = raw_rows_.emplace_back();
    values.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      values.push_back(row[i] ? std::optional<std::string>(std::string(row[i], lengths[i]))
                              : std::nullopt);
    }
  }
}

int UpdateSource::ColumnIndex(const std::string& name) const {
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i].mapping.field.name == name) return static_cast<int>(i);
  }
  return -1;
}

void UpdateSource::IndexBy(const std::vector<int>& column_indexes) {
  key_columns_.clear();
  key_columns_.reserve(column_indexes.size());
  for (int index : column_indexes) key_columns_.push_back(&columns_[index]);
  row_counts_.clear();
  for (const auto& raw : raw_rows_) {
    SqlRow values;
    values.reserve(column_indexes.size());
    for (int index : column_indexes) values.push_back(FetchedValue(columns_[index], raw[index]));
    ++row_counts_[RowKey(key_columns_, values)];
  }
}

std::size_t UpdateSource::CountRows(const SqlRow& values) const {
  const auto found = row_counts_.find(RowKey(key_columns_, values));
  return found == row_counts_.end() ? 0 : found->second;
}

std::string UpdateSource::RowKey(const std::vector<const SourceColumn*>& columns,
                                 const SqlRow& values) {
  std::string key;
  for (size_t i = 0; i < values.size(); ++i) {
    if (!values[i]) {
      key.append("N;");
      continue;
    }
    std::string text = values[i]->text;
    const FieldType type = columns[i]->mapping.field.type;
    if (type == FieldType::kFloat64) {
      std::string shortest;
      FormatFloat(text, shortest);
      text = std::move(shortest);
    } else if ((type == FieldType::kDateTime || type == FieldType::kTime) &&
               text.ends_with(".000")) {
      text.resize(text.size() - 4);  // whole seconds, with or without milliseconds
    } else if (type == FieldType::kFixed || type == FieldType::kInt16 ||
               type == FieldType::kInt32 || type == FieldType::kInt64) {
      text = NormalDecimal(text);
    }
    key.append("V").append(std::to_string(text.size())).append(":").append(text);
  }
  return key;
}

}  // namespace zem
