// Kaveli browser client: calls the local Kaveli_Api service from a web page.
// An ES module with no build step and no dependency:
//
//   import { KaveliClient } from './kaveli.js';
//   const kaveli = new KaveliClient({ baseUrl: 'http://127.0.0.1:8000' });
//   const [reader] = await kaveli.getReaders();
//   const { result } = await kaveli.readCard(reader, '001089012345', {
//     onProgress: (p) => console.log(p.step, p.percent),
//     signal: abortController.signal,       // abort → POST /api/kaveli/cancel
//   });
//
// For a server that verifies the read itself (docs/evidence.md), pass the
// challenge it made and send it the evidence:
//
//   const { evidence } = await kaveli.readCard(reader, number, { challenge });
//
// The page's origin must be in the service's api.allowedOrigins (by default
// only the machine's own origins), or the browser refuses every answer.
// Every failure is thrown as one of the error classes below; see
// docs/api.md, "The web client".

/** Base of every error of this module. */
export class KaveliError extends Error {
  constructor(message, options) {
    super(message, options);
    this.name = new.target.name;
  }
}

/** The service answered, with an errorCode other than 0. */
export class KaveliApiError extends KaveliError {
  constructor(operation, answer) {
    super(`${operation}: ${answer.message} (${answer.errorCode})`);
    this.operation = operation;
    this.errorCode = answer.errorCode;
    this.serviceMessage = answer.message;
    this.answer = answer;
  }
}

/** The service refused the request itself: status 400 {"error"}, 403, 404... */
export class KaveliHttpError extends KaveliError {
  constructor(operation, status, text) {
    super(`${operation}: HTTP ${status}${text ? ` ${text}` : ''}`);
    this.operation = operation;
    this.status = status;
  }
}

/**
 * No answer reached the page: the service does not run, or the browser
 * refused the answer because this page's origin is not allowed (CORS). A
 * page cannot tell the two apart; the browser's console can.
 */
export class KaveliNetworkError extends KaveliError {
  constructor(operation, cause) {
    super(`${operation}: the Kaveli service cannot be reached from this page ` +
          '(not running, or this origin is not in api.allowedOrigins)', { cause });
    this.operation = operation;
  }
}

/** No answer within the call's time limit. */
export class KaveliTimeoutError extends KaveliError {
  constructor(operation, timeoutMs) {
    super(`${operation}: no answer within ${timeoutMs} ms`);
    this.operation = operation;
    this.timeoutMs = timeoutMs;
  }
}

/** The caller's AbortSignal ended the call. */
export class KaveliAbortError extends KaveliError {
  constructor(operation, cause) {
    super(`${operation}: cancelled`, { cause });
    this.operation = operation;
  }
}

const PREFIX = '/api/kaveli/';
// The service waits up to 5 s for a card, and a read with its retries takes
// a few seconds more.
const PROCESS_TIMEOUT_MS = 60000;

/** The MIME type of a face image from its first bytes, or null. */
export function faceImageType(bytes) {
  const b = bytes;
  if (b.length >= 3 && b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff) return 'image/jpeg';
  if (b.length >= 4 && b[0] === 0xff && b[1] === 0x4f && b[2] === 0xff && b[3] === 0x51) {
    return 'image/jp2';
  }
  const jp2 = [0, 0, 0, 0x0c, 0x6a, 0x50, 0x20, 0x20, 0x0d, 0x0a, 0x87, 0x0a];
  if (b.length >= jp2.length && jp2.every((v, i) => b[i] === v)) return 'image/jp2';
  return null;
}

function base64Bytes(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export class KaveliClient {
  /**
   * @param {object} [options]
   * @param {string} [options.baseUrl] the service, e.g. http://127.0.0.1:8000
   * @param {number} [options.timeoutMs] time limit of a call (process: 60 s)
   * @param {Function} [options.fetch] a fetch implementation (tests)
   */
  constructor({ baseUrl = 'http://127.0.0.1:8000', timeoutMs = 10000, fetch } = {}) {
    this.baseUrl = baseUrl.replace(/\/+$/, '');
    this.timeoutMs = timeoutMs;
    this.fetchImpl = fetch ?? globalThis.fetch.bind(globalThis);
  }

  url(route) {
    return this.baseUrl + PREFIX + route;
  }

  /**
   * One call: GET, or POST with `body` as JSON (a query without fields is a
   * POST without body). Resolves with the answer's JSON object when its
   * errorCode is 0; throws a KaveliError otherwise.
   */
  async call(route, { method = 'POST', body, timeoutMs = this.timeoutMs, signal } = {}) {
    if (signal?.aborted) throw new KaveliAbortError(route, signal.reason);
    const timeout = new AbortController();
    const timer = setTimeout(() => timeout.abort(), timeoutMs);
    const onAbort = () => timeout.abort();
    signal?.addEventListener('abort', onAbort, { once: true });
    const init = { method, signal: timeout.signal, credentials: 'include' };
    if (body !== undefined) {
      init.headers = { 'Content-Type': 'application/json' };
      init.body = JSON.stringify(body);
    }
    let response;
    let text;
    try {
      response = await this.fetchImpl(this.url(route), init);
      text = await response.text();
    } catch (error) {
      if (signal?.aborted) throw new KaveliAbortError(route, error);
      if (timeout.signal.aborted) throw new KaveliTimeoutError(route, timeoutMs);
      throw new KaveliNetworkError(route, error);
    } finally {
      clearTimeout(timer);
      signal?.removeEventListener('abort', onAbort);
    }
    let answer = null;
    try {
      answer = JSON.parse(text);
    } catch {
      // An answer that is no JSON is reported with its status below.
    }
    if (!response.ok || answer === null || typeof answer !== 'object') {
      throw new KaveliHttpError(route, response.status, answer?.error ?? '');
    }
    if (answer.errorCode !== 0) throw new KaveliApiError(route, answer);
    return answer;
  }

  /** The names of the Kaveli readers. */
  async getReaders(options) {
    return (await this.call('getReaders', { method: 'GET', ...options })).readerNames;
  }

  /** Whether a CCCD lies on `readerName` (the exact name from getReaders). */
  async isCardAvailable(readerName, options) {
    return (await this.call('isCardAvailable', { body: { readerName }, ...options }))
      .isCardAvailable;
  }

  /**
   * Reads the card on `readerName` with its 12-digit number. Resolves when
   * the read and every check succeeded; a failed check throws KaveliApiError
   * 106 although the result can be fetched (readCard does that). Aborting
   * `signal` asks the service to cancel the read (POST /api/kaveli/cancel).
   * `onProgress({reader, step, dg, percent})` receives this reader's
   * progress events (GET /api/kaveli/events); the read starts once the
   * stream is open, so that its first steps are not missed. `challenge`
   * (16 hex digits, made by your server) has the chip sign it (Active
   * Authentication); getEvidence then hands on the signature.
   */
  async process(readerName, cccdNumber, { retry, signal, timeoutMs, onProgress, challenge } = {}) {
    const body = { readerName, cccdNumber };
    if (retry !== undefined) body.retry = retry;
    if (challenge !== undefined) body.challenge = challenge;
    const events = onProgress ? this.events({
      onProgress: (event) => { if (event?.reader === readerName) onProgress(event); },
    }) : null;
    await events?.opened;
    const cancel = () => {
      this.cancel().catch(() => {});
    };
    signal?.addEventListener('abort', cancel, { once: true });
    try {
      return await this.call('process', {
        body, signal, timeoutMs: timeoutMs ?? PROCESS_TIMEOUT_MS,
      });
    } finally {
      signal?.removeEventListener('abort', cancel);
      events?.close();
    }
  }

  /**
   * process, then the stored result. Resolves with {ok, message, result}:
   * ok is false when the card was read but a check failed (message names
   * it); result is the getFullInfor answer (cccdSecurity, cccdChipInfor,
   * cccdPersonalInfor). With `options.challenge` it also holds `evidence`,
   * the getEvidence evidence for your server to verify. Throws when the card
   * could not be read.
   */
  async readCard(readerName, cccdNumber, options = {}) {
    let ok = true;
    let message = '';
    try {
      message = (await this.process(readerName, cccdNumber, options)).message;
    } catch (error) {
      if (!(error instanceof KaveliApiError)) throw error;
      // A failed check leaves a result to show; any other failure leaves none.
      ok = false;
      message = error.serviceMessage;
      try {
        return { ok, message, ...(await this.storedRead(options)) };
      } catch {
        throw error;
      }
    }
    return { ok, message, ...(await this.storedRead(options)) };
  }

  /** The stored result, and its evidence when the read had a challenge. */
  async storedRead({ signal, challenge }) {
    const read = { result: await this.getFullInfor({ signal }) };
    if (challenge !== undefined) read.evidence = await this.getEvidence({ signal });
    return read;
  }

  /** Asks the service to end a running read or QR wait. */
  async cancel() {
    return this.call('cancel', { body: {} });
  }

  getFullInfor(options) { return this.call('getFullInfor', options); }
  getPersonalInfor(options) { return this.call('getPersonalInfor', options); }
  getChipInfor(options) { return this.call('getChipInfor', options); }
  getSOD(options) { return this.call('getSOD', options); }
  getChipAuthentication(options) { return this.call('getChipAuthentication', options); }
  getVerifyDGIntergrity(options) { return this.call('getVerifyDGIntergrity', options); }

  /**
   * The evidence of the stored read (POST /api/kaveli/getEvidence): the
   * chip's files as read, and the challenge with the chip's signature, for
   * a server to verify (docs/evidence.md).
   */
  async getEvidence(options) {
    return (await this.call('getEvidence', options)).evidence;
  }

  /**
   * Waits up to `waitingTimeout` seconds for the CCCD's QR code on the box's
   * scanner; resolves with the 12-digit card number. Aborting `signal` asks
   * the service to end the wait.
   */
  async getCCCDNumberByQRcode(waitingTimeout = 10, { signal } = {}) {
    const cancel = () => {
      this.cancel().catch(() => {});
    };
    signal?.addEventListener('abort', cancel, { once: true });
    try {
      const answer = await this.call('getCCCDNumberByQRcode', {
        body: { waitingTimeout }, signal, timeoutMs: (waitingTimeout + 5) * 1000,
      });
      return answer.cccdNumber;
    } finally {
      signal?.removeEventListener('abort', cancel);
    }
  }

  async getSerialNumber(options) {
    return (await this.call('getSerialNumber', { method: 'GET', ...options })).serialNumber;
  }

  async getFirmwareVersion(options) {
    return (await this.call('getFirmwareVersion', { method: 'GET', ...options })).firmwareVersion;
  }

  ledRgbControl(ledRgbIndex, options) {
    return this.call('ledRgbControl', { body: { ledRgbIndex }, ...options });
  }

  /**
   * Subscribes to the service's events (Server-Sent Events on
   * /api/kaveli/events), one handler per event name:
   * `onProgress({reader, step, dg, percent})` during a read (step "pace",
   * "com", "ca", "dg", "verify", then "done" or "failed"; "dg" names the data
   * group being read and "percent" how much of it), `onReaders({readerNames})`
   * when the reader list changes, `onCard({reader, present})` when a card is
   * laid on or lifted, `onQr({})` when the box scanned a code (never what it
   * says). `onError` when the stream fails for good (refused, or a service
   * without the route). Returns {close(), opened}, `opened` resolving once the
   * stream is open (or has failed, or after 2 s); null where the browser has
   * no EventSource.
   */
  events({ onProgress, onReaders, onCard, onQr, onError } = {}) {
    if (typeof EventSource === 'undefined') return null;
    const source = new EventSource(this.url('events'), { withCredentials: true });
    const handlers = { progress: onProgress, readers: onReaders, card: onCard, qr: onQr };
    for (const [type, handler] of Object.entries(handlers)) {
      if (!handler) continue;
      source.addEventListener(type, (event) => {
        let data;
        try {
          data = JSON.parse(event.data);
        } catch {
          return;
        }
        handler(data);
      });
    }
    source.addEventListener('error', () => {
      // A refused or missing stream is closed for good; a dropped one reconnects.
      if (source.readyState === EventSource.CLOSED) onError?.(new KaveliNetworkError('events'));
    });
    const opened = source.readyState === 1 ? Promise.resolve() : new Promise((resolve) => {
      source.addEventListener('open', resolve, { once: true });
      source.addEventListener('error', resolve, { once: true });
      setTimeout(resolve, 2000);
    });
    return { close: () => source.close(), opened };
  }

  /**
   * A URL an <img> can show for the face of a getFullInfor or
   * getPersonalInfor answer (its FaceImage, Base64): a data: URL for a JPEG.
   * JPEG 2000, which browsers do not display, is fetched converted from
   * GET /api/kaveli/faceImage?format=jpeg as a blob: URL (revoke it when
   * done). Null when there is no face or it cannot be shown.
   */
  async faceImageUrl(personal, { signal } = {}) {
    const text = personal?.FaceImage;
    if (!text) return null;
    const type = faceImageType(base64Bytes(text.slice(0, 24)));
    if (type === 'image/jpeg') return `data:image/jpeg;base64,${text}`;
    if (type !== 'image/jp2') return null;
    try {
      const response = await this.fetchImpl(`${this.url('faceImage')}?format=jpeg`, {
        signal, credentials: 'include',
      });
      if (!response.ok) return null;
      return URL.createObjectURL(await response.blob());
    } catch {
      return null;
    }
  }
}
