// Reading a data packet: the XML document of a result's fields and rows, parsed as a stream by
// saxes and turned into typed rows. Attributes are looked up by name, never by position.

import { SaxesParser, type SaxesTagPlain } from "saxes";

import { ChangeSet } from "./change_set.js";
import { GatewayError } from "./errors.js";
import { readFieldType, valueReader, type FieldType, type Value } from "./values.js";

export interface Field {
  /** The column's own name (`fieldname` when the packet gives one, else `attrname`). */
  readonly name: string;
  /** The XML attribute name of the field's values; unique in the packet. */
  readonly attrname: string;
  /**
   * The property of each row that holds this field's value: the column's name, or its attrname
   * when several columns share that name (the second `name` of a join is `name_1`).
   */
  readonly key: string;
  readonly type: FieldType;
  /** string.uni: the most characters; fixedFMT: the number of digits. */
  readonly width: number | undefined;
  /** fixedFMT: digits after the decimal point. */
  readonly decimals: number | undefined;
  /** The packet's own `fieldtype` and `SUBTYPE`, written back unchanged in a delta. */
  readonly fieldtype: string;
  readonly subtype: string | undefined;
}

/** One row: each field's value under the field's key; null for NULL. */
export type Row = Record<string, Value>;

export class Packet {
  constructor(
    readonly fields: readonly Field[],
    readonly rows: readonly Row[],
  ) {}

  /** A change set of edits to this packet's rows, to send with updateDelta. */
  edit(): ChangeSet {
    return new ChangeSet(this);
  }

  /** The field whose key (or, failing that, name or attrname) is name. */
  field(name: string): Field | undefined {
    return (
      this.fields.find((f) => f.key === name) ??
      this.fields.find((f) => f.name === name) ??
      this.fields.find((f) => f.attrname === name)
    );
  }
}

function packetError(message: string): GatewayError {
  return new GatewayError(`The gateway sent a data packet that cannot be read: ${message}`, "connection");
}

// Attribute names are matched in any letter case in FIELD, as other writers differ.
function attribute(tag: SaxesTagPlain, name: string): string | undefined {
  const exact = tag.attributes[name];
  if (exact !== undefined) return exact;
  const lower = name.toLowerCase();
  for (const [key, value] of Object.entries(tag.attributes)) {
    if (key.toLowerCase() === lower) return value;
  }
  return undefined;
}

function optionalInteger(tag: SaxesTagPlain, name: string, index: number): number | undefined {
  const text = attribute(tag, name);
  if (text === undefined) return undefined;
  if (!/^\d+$/.test(text)) throw packetError(`FIELD ${index} has ${name}="${text}", which is not a number`);
  return Number(text);
}

interface FieldDraft {
  name: string;
  attrname: string;
  type: FieldType;
  width: number | undefined;
  decimals: number | undefined;
  fieldtype: string;
  subtype: string | undefined;
}

// A name several columns share keys the field whose attrname it is; the others go by attrname.
function withKeys(drafts: FieldDraft[]): Field[] {
  const count = new Map<string, number>();
  for (const draft of drafts) count.set(draft.name, (count.get(draft.name) ?? 0) + 1);
  return drafts.map((draft) => ({
    ...draft,
    key: count.get(draft.name) === 1 || draft.name === draft.attrname ? draft.name : draft.attrname,
  }));
}

// Text values are copied out of the decoded document, a batch at a time, into one string per batch
// that the rows keep slices of. A value as the parser hands it over is mostly a view into a whole
// decoded slice of the document (JavaScript engines keep substrings of 13 or more characters as
// views), so a row keeping it would keep that megabyte alive as well: with the copies, the rows of
// a large packet hold about half the memory.
const VIEW_MIN_CHARS = 13;
const BATCH_CHARS = 1 << 18;

class TextCopies {
  private rows: Row[] = [];
  private keys: string[] = [];
  private texts: string[] = [];
  private chars = 0;

  /** Sets row[key] to a copy of text, by the next flush at the latest. */
  add(row: Row, key: string, text: string): void {
    row[key] = null;
    this.rows.push(row);
    this.keys.push(key);
    this.texts.push(text);
    this.chars += text.length;
    if (this.chars >= BATCH_CHARS) this.flush();
  }

  flush(): void {
    const joined = this.texts.join("");
    let at = 0;
    for (let i = 0; i < this.texts.length; ++i) {
      const end = at + this.texts[i]!.length;
      this.rows[i]![this.keys[i]!] = joined.slice(at, end);
      at = end;
    }
    this.rows = [];
    this.keys = [];
    this.texts = [];
    this.chars = 0;
  }
}

function isText(type: FieldType): boolean {
  return type === "string.uni" || type === "WideText" || type === "fixedFMT";
}

// The document is decoded and parsed a slice at a time, so that a packet of many megabytes is
// never held as one JavaScript string (two bytes per character) beside its bytes.
const SLICE_BYTES = 1 << 20;

/** The fields and typed rows of a data packet; an empty packet (a command's answer) has none. */
export function parsePacket(bytes: Uint8Array): Packet {
  if (bytes.length === 0) return new Packet([], []);
  const drafts: FieldDraft[] = [];
  let fields: Field[] | undefined;
  let readers: Array<(text: string) => Value> = [];
  let textFields: boolean[] = [];
  const copies = new TextCopies();
  const rows: Row[] = [];
  let failure: Error | undefined;

  const parser = new SaxesParser<{ xmlns: false; position: false }>({ xmlns: false, position: false });
  parser.on("error", (error: Error) => {
    failure ??= packetError(`not well-formed XML: ${error.message}`);
  });
  parser.on("opentag", (tag) => {
    if (failure !== undefined) return;
    const name = tag.name;
    try {
      if (name === "ROW") {
        if (fields === undefined) throw packetError("a ROW comes before the FIELDS");
        const row: Row = {};
        const attributes = tag.attributes;
        for (let i = 0; i < fields.length; ++i) {
          const field = fields[i]!;
          const text = attributes[field.attrname];
          try {
            const value = text === undefined ? null : readers[i]!(text);
            if (textFields[i] && value !== null && (value as string).length >= VIEW_MIN_CHARS) {
              copies.add(row, field.key, value as string);
            } else {
              row[field.key] = value;
            }
          } catch (error) {
            throw packetError(`row ${rows.length + 1}, field "${field.name}": ${(error as Error).message}`);
          }
        }
        rows.push(row);
      } else if (name === "FIELD") {
        const index = drafts.length + 1;
        const attrname = attribute(tag, "attrname");
        const fieldtype = attribute(tag, "fieldtype");
        if (attrname === undefined || fieldtype === undefined) {
          throw packetError(`FIELD ${index} lacks attrname or fieldtype`);
        }
        const subtype = attribute(tag, "SUBTYPE");
        const type = readFieldType(fieldtype, subtype);
        if (type === undefined) throw packetError(`FIELD ${index} ("${attrname}") has the unknown fieldtype "${fieldtype}"`);
        drafts.push({
          name: attribute(tag, "fieldname") ?? attrname,
          attrname,
          type,
          width: optionalInteger(tag, "WIDTH", index),
          decimals: optionalInteger(tag, "DECIMALS", index),
          fieldtype,
          subtype,
        });
      } else if (name === "ROWDATA") {
        fields ??= withKeys(drafts);
        readers = fields.map((field) => valueReader(field.type));
        textFields = fields.map((field) => isText(field.type));
      }
    } catch (error) {
      failure ??= error as Error;
    }
  });
  parser.on("closetag", (tag) => {
    if (tag.name === "FIELDS") fields = withKeys(drafts);
  });

  const decoder = new TextDecoder("utf-8", { fatal: true });
  try {
    for (let at = 0; at < bytes.length && failure === undefined; at += SLICE_BYTES) {
      const end = Math.min(at + SLICE_BYTES, bytes.length);
      parser.write(decoder.decode(bytes.subarray(at, end), { stream: end < bytes.length }));
    }
    if (failure === undefined) parser.close();
  } catch (error) {
    failure ??= error instanceof GatewayError ? error : packetError((error as Error).message);
  }
  if (failure !== undefined) throw failure;
  copies.flush();
  if (fields === undefined) throw packetError("it has no METADATA/FIELDS element");
  return new Packet(fields, rows);
}
