// Edits of a fetched packet, written as the delta packet the gateway applies: for a modify the
// row as it was and then the complete new row, an insert's new row, a delete's row as it was,
// in the order the edits were made (so a delete and an insert of the same key apply in that
// order). Values are checked and put in packet form when the edit is made, so a wrong value fails
// at the call that gave it.

import type { Field, Packet, Row } from "./packet.js";
import { escapeAttribute, writeValue, type Value } from "./values.js";

const RowState = { Original: 1, Delete: 2, Insert: 4, Modified: 8 } as const;
type RowState = (typeof RowState)[keyof typeof RowState];

/** Values by field key (or the column's name); fields left out of an insert are NULL. */
export type Changes = Readonly<Record<string, Value | undefined>>;

type PacketForm = (string | null)[];

const HEADER = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n';

export class ChangeSet {
  private readonly fields: readonly Field[];
  // Each edited fetched row as it stands after the edits so far; null once deleted.
  private readonly current = new Map<number, PacketForm | null>();
  private readonly edits: { state: RowState; values: PacketForm }[] = [];

  constructor(private readonly packet: Packet) {
    this.fields = packet.fields;
  }

  /** How many rows the delta will change. */
  get size(): number {
    return this.edits.filter((edit) => edit.state !== RowState.Original).length;
  }

  /** Changes some values of a fetched row (by its index in packet.rows, or the row itself). */
  modify(row: number | Row, changes: Changes): this {
    const index = this.rowIndex(row);
    const before = this.currentRow(index);
    const after = before.slice();
    this.apply(after, changes);
    this.edits.push({ state: RowState.Original, values: before });
    this.edits.push({ state: RowState.Modified, values: after });
    this.current.set(index, after);
    return this;
  }

  /** Adds a row; fields that values does not name are NULL. */
  insert(values: Changes): this {
    const row: PacketForm = this.fields.map(() => null);
    this.apply(row, values);
    this.edits.push({ state: RowState.Insert, values: row });
    return this;
  }

  /** Deletes a fetched row (by its index in packet.rows, or the row itself). */
  delete(row: number | Row): this {
    const index = this.rowIndex(row);
    this.edits.push({ state: RowState.Delete, values: this.currentRow(index) });
    this.current.set(index, null);
    return this;
  }

  /** The delta packet's XML text. */
  toDeltaText(): string {
    const parts: string[] = [HEADER, '<DATAPACKET Version="2.0"><METADATA><FIELDS>'];
    for (const field of this.fields) {
      let element = `<FIELD attrname="${escapeAttribute(field.attrname)}"`;
      if (field.name !== field.attrname) element += ` fieldname="${escapeAttribute(field.name)}"`;
      element += ` fieldtype="${escapeAttribute(field.fieldtype)}"`;
      if (field.width !== undefined) element += ` WIDTH="${field.width}"`;
      if (field.decimals !== undefined) element += ` DECIMALS="${field.decimals}"`;
      if (field.subtype !== undefined) element += ` SUBTYPE="${escapeAttribute(field.subtype)}"`;
      parts.push(element + "/>");
    }
    parts.push("</FIELDS><PARAMS/></METADATA><ROWDATA>");
    for (const edit of this.edits) {
      let element = `<ROW RowState="${edit.state}"`;
      edit.values.forEach((value, i) => {
        if (value !== null) element += ` ${this.fields[i]!.attrname}="${escapeAttribute(value)}"`;
      });
      parts.push(element + "/>");
    }
    parts.push("</ROWDATA></DATAPACKET>");
    return parts.join("");
  }

  /** The delta packet, UTF-8, as updateDelta sends it. */
  toDelta(): Uint8Array {
    return new TextEncoder().encode(this.toDeltaText());
  }

  private rowIndex(row: number | Row): number {
    const index = typeof row === "number" ? row : this.packet.rows.indexOf(row);
    if (!Number.isInteger(index) || index < 0 || index >= this.packet.rows.length) {
      throw new RangeError(
        typeof row === "number"
          ? `There is no row ${row}: the packet has ${this.packet.rows.length} rows.`
          : "That row is not one of this packet's rows.",
      );
    }
    return index;
  }

  private currentRow(index: number): PacketForm {
    const edited = this.current.get(index);
    if (edited === null) throw new RangeError(`Row ${index} is already deleted.`);
    if (edited !== undefined) return edited;
    const row = this.packet.rows[index]!;
    return this.fields.map((field) => writeValue(field.type, row[field.key]));
  }

  private apply(row: PacketForm, changes: Changes): void {
    for (const [name, value] of Object.entries(changes)) {
      const index = this.fieldIndex(name);
      const field = this.fields[index]!;
      try {
        row[index] = writeValue(field.type, value);
      } catch (error) {
        const message = `Field "${field.key}": ${(error as Error).message}`;
        throw error instanceof RangeError ? new RangeError(message) : new TypeError(message);
      }
    }
  }

  private fieldIndex(name: string): number {
    let index = this.fields.findIndex((f) => f.key === name);
    if (index < 0) index = this.fields.findIndex((f) => f.attrname === name);
    if (index < 0) {
      throw new RangeError(
        `The packet has no field "${name}"; its fields are ${this.fields.map((f) => `"${f.key}"`).join(", ")}.`,
      );
    }
    return index;
  }
}
