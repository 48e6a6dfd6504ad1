import { utf8Encode } from './base64';

export interface MultipartBody {
  bytes: Uint8Array;
  contentType: string;
}

// Field names and file names are escaped the way browsers do it.
function escapeName(name: string): string {
  return name.replace(/\r/g, '%0D').replace(/\n/g, '%0A').replace(/"/g, '%22');
}

function randomBoundary(): string {
  const bytes = new Uint8Array(12);
  globalThis.crypto.getRandomValues(bytes);
  return `----VelmoraFormBoundary${Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')}`;
}

// Encodes form data as multipart/form-data. File contents are copied byte for byte;
// nothing is re-encoded as text.
export async function encodeMultipart(form: FormData, boundary: string = randomBoundary()): Promise<MultipartBody> {
  const parts: Uint8Array[] = [];
  for (const [name, value] of form.entries()) {
    let head = `--${boundary}\r\nContent-Disposition: form-data; name="${escapeName(name)}"`;
    if (typeof value === 'string') {
      parts.push(utf8Encode(`${head}\r\n\r\n`), utf8Encode(value), utf8Encode('\r\n'));
      continue;
    }
    const fileName = 'name' in value && typeof value.name === 'string' ? value.name : 'blob';
    head += `; filename="${escapeName(fileName)}"\r\nContent-Type: ${value.type || 'application/octet-stream'}\r\n\r\n`;
    parts.push(utf8Encode(head), new Uint8Array(await value.arrayBuffer()), utf8Encode('\r\n'));
  }
  parts.push(utf8Encode(`--${boundary}--\r\n`));
  const total = parts.reduce((sum, part) => sum + part.length, 0);
  const bytes = new Uint8Array(total);
  let offset = 0;
  for (const part of parts) {
    bytes.set(part, offset);
    offset += part.length;
  }
  return { bytes, contentType: `multipart/form-data; boundary=${boundary}` };
}
