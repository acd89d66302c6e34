// Value forms of the data packet, both ways: the attribute text of each field type to a typed
// JavaScript value, and back. Dates carry no time zone on the wire; they are read and written as
// the device's local time, so a value shows as the same wall-clock time it has in the database.

/** One field type of the packet; bin.hex is split by its SUBTYPE. */
export type FieldType =
  | "i2"
  | "i4"
  | "i8"
  | "r8"
  | "fixedFMT"
  | "date"
  | "dateTime"
  | "time"
  | "string.uni"
  | "WideText"
  | "Binary";

/**
 * A value of a row: number (i2, i4, r8), bigint (i8), string (fixedFMT, keeping every digit; time
 * as "hh:mm:ss.mmm"; string.uni and WideText), Date (date, dateTime), Uint8Array (Binary), or null.
 */
export type Value = number | bigint | string | Date | Uint8Array | null;

/** The field types other writers use, read as the nearest of the gateway's own. */
export function readFieldType(fieldtype: string, subtype: string | undefined): FieldType | undefined {
  switch (fieldtype) {
    case "i1":
    case "ui1":
    case "i2":
    case "boolean":
      return "i2";
    case "ui2":
    case "i4":
      return "i4";
    case "ui4":
    case "i8":
      return "i8";
    case "ui8":
    case "fixed":
    case "fixedFMT":
      return "fixedFMT";
    case "r4":
    case "r8":
      return "r8";
    case "date":
      return "date";
    case "dateTime":
    case "SQLdateTime":
      return "dateTime";
    case "time":
      return "time";
    case "string":
    case "string.uni":
      return "string.uni";
    case "bin.hex":
      return subtype === "Text" || subtype === "WideText" ? "WideText" : "Binary";
    default:
      return undefined;
  }
}

// --- control characters -------------------------------------------------------------------------

// The writer sends the control characters that XML cannot hold as their Control Pictures
// (U+2400 + code); TAB, LF and CR travel as character references and have no picture here.
const PICTURES = /[\u2400-\u2408\u240B\u240C\u240E-\u241F]/g;

function fromPictures(text: string): string {
  return text.replace(PICTURES, (picture) => String.fromCharCode(picture.charCodeAt(0) - 0x2400));
}

/** text as an XML attribute value the gateway reads back to the same characters. */
export function escapeAttribute(text: string): string {
  let out = "";
  let from = 0;
  for (let i = 0; i < text.length; ++i) {
    const code = text.charCodeAt(i);
    let replacement: string | undefined;
    if (code < 0x20) {
      replacement =
        code === 0x09 || code === 0x0a || code === 0x0d
          ? `&#${code};`
          : String.fromCharCode(0x2400 + code);
    } else if (code === 0x26) replacement = "&amp;";
    else if (code === 0x3c) replacement = "&lt;";
    else if (code === 0x3e) replacement = "&gt;";
    else if (code === 0x22) replacement = "&quot;";
    else if (code === 0x27) replacement = "&apos;";
    if (replacement !== undefined) {
      out += text.slice(from, i) + replacement;
      from = i + 1;
    }
  }
  return from === 0 ? text : out + text.slice(from);
}

// --- base64 -------------------------------------------------------------------------------------

const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const SEXTET = new Int16Array(128).fill(-1);
for (let i = 0; i < ALPHABET.length; ++i) SEXTET[ALPHABET.charCodeAt(i)] = i;

interface BufferLike extends Uint8Array {
  toString(encoding?: "base64"): string;
}
// Node's Buffer is native and much faster; React Native has none, so the loops below stand in.
const NodeBuffer = (globalThis as { Buffer?: { from(data: string | Uint8Array, encoding?: string): BufferLike } })
  .Buffer;

function base64Decode(text: string): Uint8Array {
  if (/[^A-Za-z0-9+/=\s]/.test(text)) throw new Error("not base64");
  if (NodeBuffer !== undefined) {
    const bytes = NodeBuffer.from(text, "base64");
    return new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.length);
  }
  const clean = text.replace(/[\s=]/g, "");
  const out = new Uint8Array(Math.floor((clean.length * 3) / 4));
  let bits = 0;
  let count = 0;
  let at = 0;
  for (let i = 0; i < clean.length; ++i) {
    bits = (bits << 6) | SEXTET[clean.charCodeAt(i)]!;
    count += 6;
    if (count >= 8) {
      count -= 8;
      out[at++] = (bits >> count) & 0xff;
    }
  }
  return out.subarray(0, at);
}

function base64Encode(bytes: Uint8Array): string {
  if (NodeBuffer !== undefined) return NodeBuffer.from(bytes).toString("base64");
  let out = "";
  for (let i = 0; i < bytes.length; i += 3) {
    const a = bytes[i]!;
    const b = bytes[i + 1];
    const c = bytes[i + 2];
    const triple = (a << 16) | ((b ?? 0) << 8) | (c ?? 0);
    out += ALPHABET[(triple >> 18) & 63]! + ALPHABET[(triple >> 12) & 63]!;
    out += b === undefined ? "==" : ALPHABET[(triple >> 6) & 63]! + (c === undefined ? "=" : ALPHABET[triple & 63]!);
  }
  return out;
}

// --- reading ------------------------------------------------------------------------------------

function digits(text: string, from: number, count: number): number {
  let value = 0;
  for (let i = from; i < from + count; ++i) {
    const digit = text.charCodeAt(i) - 48;
    if (digit < 0 || digit > 9) return NaN;
    value = value * 10 + digit;
  }
  return value;
}

function localDate(year: number, month: number, day: number, hour = 0, minute = 0, second = 0, ms = 0): Date {
  const date = new Date(year, month - 1, day, hour, minute, second, ms);
  // The Date constructor takes years 0-99 as 1900-1999.
  if (year < 100) date.setFullYear(year);
  return date;
}

function badValue(type: FieldType, text: string): Error {
  return new Error(`"${text}" is not a ${type} value`);
}

/** The reader of one field type: attribute text to value. Throws on a text of the wrong form. */
export function valueReader(type: FieldType): (text: string) => Value {
  switch (type) {
    case "i2":
    case "i4":
    case "r8":
      return (text) => {
        const value = Number(text);
        if (text === "" || Number.isNaN(value)) throw badValue(type, text);
        return value;
      };
    case "i8":
      return (text) => {
        try {
          return BigInt(text);
        } catch {
          throw badValue(type, text);
        }
      };
    case "fixedFMT":
    case "string.uni":
    case "WideText":
      return type === "fixedFMT" ? (text) => text : (text) => (text.length === 0 || !hasPicture(text) ? text : fromPictures(text));
    case "date":
      return (text) => {
        const value = text.length === 8 ? localDate(digits(text, 0, 4), digits(text, 4, 2), digits(text, 6, 2)) : undefined;
        if (value === undefined || Number.isNaN(value.getTime())) throw badValue(type, text);
        return value;
      };
    case "dateTime":
      return (text) => {
        const value =
          (text.length === 17 || text.length === 20) && text.charCodeAt(8) === 84 /* T */
            ? localDate(
                digits(text, 0, 4),
                digits(text, 4, 2),
                digits(text, 6, 2),
                digits(text, 9, 2),
                digits(text, 12, 2),
                digits(text, 15, 2),
                text.length === 20 ? digits(text, 17, 3) : 0,
              )
            : undefined;
        if (value === undefined || Number.isNaN(value.getTime())) throw badValue(type, text);
        return value;
      };
    case "time":
      return (text) => {
        if (text.length !== 8 && text.length !== 11) throw badValue(type, text);
        return text.slice(0, 8) + "." + (text.length === 11 ? text.slice(8) : "000");
      };
    case "Binary":
      return (text) => {
        try {
          return base64Decode(text);
        } catch {
          throw badValue(type, text);
        }
      };
  }
}

// The regular expression engine scans long texts much faster than a loop over char codes.
const ANY_PICTURE = /[\u2400-\u241F]/;

function hasPicture(text: string): boolean {
  return ANY_PICTURE.test(text);
}

// --- writing ------------------------------------------------------------------------------------

function pad(value: number, width: number): string {
  return String(value).padStart(width, "0");
}

/**
 * A double in the gateway's own form: the shortest digits that read back to the same value, in
 * fixed or exponent notation, whichever is shorter (fixed on a tie), the exponent with a sign and
 * at least two digits. Matching a fetched row compares these texts.
 */
export function formatDouble(value: number): string {
  if (Object.is(value, -0)) return "-0";
  const [mantissa, exponentText] = value.toExponential().split("e") as [string, string];
  const exponent = Number(exponentText);
  const negative = mantissa.startsWith("-");
  const digitsOnly = mantissa.replace("-", "").replace(".", "");
  const sign = negative ? "-" : "";
  const expForm =
    sign +
    digitsOnly[0] +
    (digitsOnly.length > 1 ? "." + digitsOnly.slice(1) : "") +
    "e" +
    (exponent < 0 ? "-" : "+") +
    pad(Math.abs(exponent), 2);
  let fixed: string;
  if (exponent < 0) fixed = "0." + "0".repeat(-exponent - 1) + digitsOnly;
  else if (digitsOnly.length <= exponent + 1) fixed = digitsOnly + "0".repeat(exponent + 1 - digitsOnly.length);
  else fixed = digitsOnly.slice(0, exponent + 1) + "." + digitsOnly.slice(exponent + 1);
  fixed = sign + fixed;
  return fixed.length <= expForm.length ? fixed : expForm;
}

const INTEGER = /^[-+]?\d+$/;
const DECIMAL = /^-?\d+(\.\d+)?$/;
const TIME = /^(\d\d):(\d\d):(\d\d)(?:\.(\d{1,3}))?$/;

function isDate(value: unknown): value is Date {
  return value instanceof Date;
}

/**
 * The attribute text for value in a field of type, or null for NULL. Throws TypeError or
 * RangeError (naming the problem) when the value does not fit the type.
 */
export function writeValue(type: FieldType, value: Value | undefined): string | null {
  if (value === null || value === undefined) return null;
  const wrong = () => new TypeError(`${describe(value)} cannot be written to a field of type ${type}`);
  switch (type) {
    case "i2":
    case "i4":
    case "i8":
      if (typeof value === "bigint") return value.toString();
      if (typeof value === "number") {
        if (!Number.isSafeInteger(value)) throw new RangeError(`${value} is not an integer, which a field of type ${type} needs`);
        return String(value);
      }
      if (typeof value === "string" && INTEGER.test(value)) return value;
      throw wrong();
    case "r8":
      if (typeof value === "number") {
        if (!Number.isFinite(value)) throw new RangeError(`${value} is not a finite number`);
        return formatDouble(value);
      }
      throw wrong();
    case "fixedFMT":
      if (typeof value === "bigint") return value.toString();
      if (typeof value === "string" && DECIMAL.test(value)) return value;
      if (typeof value === "number" && Number.isFinite(value)) {
        const text = formatDouble(value);
        if (DECIMAL.test(text)) return text;
      }
      throw wrong();
    case "date":
      if (isDate(value) && !Number.isNaN(value.getTime())) {
        return pad(value.getFullYear(), 4) + pad(value.getMonth() + 1, 2) + pad(value.getDate(), 2);
      }
      throw wrong();
    case "dateTime":
      if (isDate(value) && !Number.isNaN(value.getTime())) {
        return (
          pad(value.getFullYear(), 4) +
          pad(value.getMonth() + 1, 2) +
          pad(value.getDate(), 2) +
          "T" +
          pad(value.getHours(), 2) +
          ":" +
          pad(value.getMinutes(), 2) +
          ":" +
          pad(value.getSeconds(), 2) +
          pad(value.getMilliseconds(), 3)
        );
      }
      throw wrong();
    case "time": {
      const match = typeof value === "string" ? TIME.exec(value) : null;
      if (match === null) throw wrong();
      if (Number(match[1]) > 23 || Number(match[2]) > 59 || Number(match[3]) > 59) {
        throw new RangeError(`${value} is not a time of day (00:00:00 to 23:59:59.999)`);
      }
      return `${match[1]}:${match[2]}:${match[3]}${(match[4] ?? "").padEnd(3, "0")}`;
    }
    case "string.uni":
    case "WideText":
      if (typeof value === "string") return value;
      throw wrong();
    case "Binary":
      if (value instanceof Uint8Array) return base64Encode(value);
      throw wrong();
  }
}

function describe(value: unknown): string {
  if (value instanceof Uint8Array) return `a byte array of ${value.length} bytes`;
  if (value instanceof Date) return `the date ${String(value)}`;
  return `${typeof value} ${JSON.stringify(typeof value === "bigint" ? value.toString() : value)}`;
}
