// What the listener reads when a show cannot be read or subscribed: what failed, in words.
// Addresses, ports and the network library's own words stay in the console for whoever
// looks into it.
import { errorText } from '../shared/bridge.js';
import { localizeMessage, markText, text } from '../shared/i18n.js';

const TECHNICAL = /[a-z][\w+.-]*:\/\/|\b[\w-]+(\.[\w-]+)+(:\d+)?\/|[\w.-]+:\d{2,5}\b|\b(curl|libcurl|SSL|TLS|errno|getaddrinfo|HTTP\/)/i;

export const SHOW_FAILURES = {
  gone: markText('节目源的服务器上找不到这个节目，可能已经搬走或停更了'),
  server: markText('节目源的服务器出了问题，暂时读不到这个节目'),
  network: markText('连不上节目源的服务器，请检查网络后重试'),
  other: markText('读不到这个节目，请稍后重试'),
};

export function showFailure(value) {
  const raw = errorText(value);
  const status = /^请求失败（(\d{3})）/.exec(raw)?.[1];
  const network = raw.startsWith('网络请求失败');
  if (!status && !network && !TECHNICAL.test(raw)) return localizeMessage(raw);
  console.warn('show could not be read:', raw);
  if (status === '404' || status === '410') return text(SHOW_FAILURES.gone);
  if (status) return text(SHOW_FAILURES.server);
  return text(network ? SHOW_FAILURES.network : SHOW_FAILURES.other);
}
