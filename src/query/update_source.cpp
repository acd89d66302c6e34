/*
 * Runs a client's SELECT once, keeps every fetched cell as raw TIS-620 bytes, and records for each
 * result column its mapping, attribute name, parameter type and whether it comes from the target
 * table. The target is fixed by the first column that has an origin table. When there is one, a
 * second statement (SHOW FULL COLUMNS) supplies that table's primary key and each column's
 * character set. IndexBy must run before FindRows: it builds rows_by_key_ from RowKey over the
 * chosen columns, and FindRows builds the same key from packet values. key_columns_ points into
 * columns_, which is filled only in the constructor.
 */
#include "query/update_source.h"

#include "packet/data_packet_writer.h"
#include "query/statement_text.h"
#include "query/tis620_codec.h"

namespace zem {
namespace {

// A null pointer gives an empty string. Metadata and cells are decoded to UTF-8 so they can be
// compared with the gateway's own texts.
std::string Decode(const char* text, unsigned long length) {
  std::string out;
  if (text != nullptr) Tis620Codec::Instance().DecodeAppend(std::string_view(text, length), out);
  return out;
}

// Decimal text without the zeros that do not change its value: "-012.50" -> "-12.5".
std::string NormalDecimal(std::string_view text) {
  // A leading "+" is dropped and a "-" is kept aside. "-012.50" gives whole "012" and fraction
  // "50", then "12" and "5", then "-12.5".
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
  // An empty whole part, as in ".5", becomes "0", giving "0.5".
  std::string result(whole.empty() ? "0" : whole);
  if (!fraction.empty()) result.append(".").append(fraction);
  // "-0.00" comes out as "0", so negative zero gives the same key as zero.
  if (result == "0") sign.clear();
  return sign + result;
}

// The value of a fetched column in the form that a delta carries it.
std::optional<SqlValue> FetchedValue(const SourceColumn& column,
                                     const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  // Binary columns keep the fetched bytes and skip packet formatting.
  if (column.mapping.form == ValueForm::kBinary) return SqlValue{*raw, true};
  std::string packet_form;
  // A value that FormatPacketValue cannot convert becomes nullopt, the same as NULL, as the packet
  // would show it.
  if (!FormatPacketValue(column.mapping.form, *raw, packet_form)) return std::nullopt;
  PacketField field;
  field.name = column.mapping.field.name;
  field.type = column.mapping.field.type;
  return ToSqlValue(field, packet_form);
}

// Character sets whose every character TIS-620 also has: their text reaches the gateway intact.
bool CarriedWhole(std::string_view charset) { return charset == "tis620" || charset == "ascii"; }

}  // namespace

UpdateSource::UpdateSource(MySQLQuery& query, MySQLConnection& connection) {
  // Must be set before Open so that every row is read.
  query.FetchAll = true;
  {
    // The braces end the result handle's life before ReadTargetColumns runs another statement on
    // the same connection.
    const ResultHandle result = query.Open();
    const unsigned count = mysql_num_fields(result.get());
    const MYSQL_FIELD* fields = mysql_fetch_fields(result.get());
    const std::vector<ColumnMapping> mappings = MapColumns(fields, count);
    std::vector<FieldDef> defs;
    std::string target_alias;
    for (unsigned i = 0; i < count; ++i) {
      const MYSQL_FIELD& field = fields[i];
      SourceColumn column;
      column.mapping = mappings[i];
      column.parameter_type = ParameterTypeOf(field);
      defs.push_back(mappings[i].field);
      // A computed expression has no original table or column name, so it never counts as coming
      // from a table.
      const bool from_table = field.org_table_length > 0 && field.org_name_length > 0;
      // Only the first column with an origin sets database, table and alias.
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
      }
      columns_.push_back(std::move(column));
    }
    // Names are chosen over all column definitions at once and then assigned by position.
    const std::vector<std::string> attrnames = ChooseAttributeNames(defs);
    for (unsigned i = 0; i < count; ++i) columns_[i].attrname = attrnames[i];

    while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
      const unsigned long* lengths = mysql_fetch_lengths(result.get());
      auto& values = raw_rows_.emplace_back();
      values.reserve(count);
      for (unsigned i = 0; i < count; ++i) {
        // A null cell pointer is stored as nullopt. The length is used so that zero bytes inside a
        // value survive.
        values.push_back(row[i] ? std::optional<std::string>(std::string(row[i], lengths[i]))
                                : std::nullopt);
      }
    }
  }
  // Without a target no statement runs: primary_key_ stays empty and every column keeps
  // primary_key and may_lose_characters false.
  if (!table_.empty()) ReadTargetColumns(connection);
}

void UpdateSource::ReadTargetColumns(MySQLConnection& connection) {
  MySQLQuery describe(connection);
  describe.SQL = "SHOW FULL COLUMNS FROM " + QuoteName(table_) + " FROM " + QuoteName(database_);
  const ResultHandle result = describe.Open();
  // SHOW FULL COLUMNS: Field, Type, Collation, Null, Key, ...; a collation's name begins with its
  // character set's name ("utf8mb4_general_ci"), and character set names hold no "_".
  std::unordered_map<std::string, std::string> charsets;
  while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
    const unsigned long* lengths = mysql_fetch_lengths(result.get());
    // The indexes used are 0 for Field, 2 for Collation and 4 for Key.
    std::string name = Decode(row[0], lengths[0]);
    const std::string collation = Decode(row[2], lengths[2]);
    if (Decode(row[4], lengths[4]) == "PRI") primary_key_.push_back(name);
    // "utf8mb4_general_ci" gives "utf8mb4". An empty collation, as for a number column, gives "",
    // because find returns npos and substr keeps the whole string.
    charsets[std::move(name)] = collation.substr(0, collation.find('_'));
  }
  for (SourceColumn& column : columns_) {
    if (column.base_name.empty()) continue;
    // The flag is accumulated over every key name, so matching any one of them sets it.
    for (const std::string& key : primary_key_) column.primary_key |= key == column.base_name;
    const auto charset = charsets.find(column.base_name);
    // A column missing from the listing keeps may_lose_characters false.
    column.may_lose_characters = column.parameter_type == ParameterType::kText &&
                                 charset != charsets.end() && !CarriedWhole(charset->second);
  }
}

int UpdateSource::ColumnFor(const PacketField& field) const {
  // An attrname match returns at once, even after ambiguous name matches. The first name match
  // stores its index, and any later one turns it into -2 for good.
  int by_name = -1;
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i].attrname == field.attrname) return static_cast<int>(i);
    if (columns_[i].mapping.field.name == field.name) {
      by_name = by_name == -1 ? static_cast<int>(i) : -2;  // -2: shared by several columns
    }
  }
  return by_name >= 0 ? by_name : -1;
}

void UpdateSource::IndexBy(const std::vector<int>& column_indexes) {
  key_columns_.clear();
  key_columns_.reserve(column_indexes.size());
  // Indexes are not checked and must be valid positions in columns_.
  for (int index : column_indexes) key_columns_.push_back(&columns_[index]);
  rows_by_key_.clear();
  for (size_t row = 0; row < raw_rows_.size(); ++row) {
    SqlRow values;
    values.reserve(column_indexes.size());
    for (int index : column_indexes) {
      values.push_back(FetchedValue(columns_[index], raw_rows_[row][index]));
    }
    // Rows with equal keys share one entry, listed in fetch order.
    rows_by_key_[RowKey(key_columns_, values)].push_back(row);
  }
}

const std::vector<std::size_t>& UpdateSource::FindRows(const SqlRow& values) const {
  // A static empty vector lets a miss return a reference too.
  static const std::vector<std::size_t> kNone;
  // values must follow the order of the columns given to IndexBy, because RowKey pairs values[i]
  // with columns[i].
  const auto found = rows_by_key_.find(RowKey(key_columns_, values));
  return found == rows_by_key_.end() ? kNone : found->second;
}

std::string UpdateSource::RowKey(const std::vector<const SourceColumn*>& columns,
                                 const SqlRow& values) {
  // A NULL gives "N;" and a value gives "V<length>:<text>". The length prefix keeps concatenations
  // apart: "a","bc" gives "V1:aV2:bc" but "ab","c" gives "V2:abV1:c".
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
      // FormatFloat rewrites the text in its shortest form, so two spellings of the same double
      // give one key.
      FormatFloat(text, shortest);
      text = std::move(shortest);
    } else if ((type == FieldType::kDateTime || type == FieldType::kTime) &&
               text.ends_with(".000")) {
      // "12:00:00.000" becomes "12:00:00", matching a value written without milliseconds.
      text.resize(text.size() - 4);  // whole seconds, with or without milliseconds
    } else if (type == FieldType::kFixed || type == FieldType::kInt16 ||
               type == FieldType::kInt32 || type == FieldType::kInt64) {
      // "007" and "7" both give "7".
      text = NormalDecimal(text);
    }
    key.append("V").append(std::to_string(text.size())).append(":").append(text);
  }
  return key;
}

}  // namespace zem
