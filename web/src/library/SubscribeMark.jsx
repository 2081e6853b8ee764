// The subscribe corner of catalogue entries (discover tiles, home recommendations).
import { useState } from 'react';
import { Check, Loader2, Plus } from 'lucide-react';
import { appStore } from '../shared/appStore.js';
import { text, useLang } from '../shared/i18n.js';
import { catalogueName } from '../shared/catalogue/discover.js';
import { subscribe } from './subscribe.js';
import { showFailure } from './failure.js';

// One-click subscribing to catalogue entries, one at a time: answers the id being added
// (or null) and the action; `then` gets the answer of a subscription that went through.
export function useCatalogueSubscribe(then) {
  const [adding, setAdding] = useState(null);
  const add = async (entry) => {
    setAdding(entry.id);
    try {
      const answer = await subscribe(entry.input, { name: catalogueName(entry), alwaysReload: true });
      then?.(answer);
    } catch (e) {
      appStore.getState().notify(showFailure(e));
    } finally {
      setAdding(null);
    }
  };
  return [adding, add];
}

// The subscribe corner of a catalogue entry: a check once subscribed, else "+" (turning
// while this entry is added, disabled while any add runs). The click stays with the
// button, so the row or tile around it does not open.
export function SubscribeMark({ entry, subscribed, adding, onAdd }) {
  useLang();
  if (subscribed) {
    return (
      <span className="icon-btn small sub-mark on" title={text('已订阅')} aria-label={text('已订阅')}>
        <Check size={15} />
      </span>
    );
  }
  return (
    <button
      type="button"
      className="icon-btn small sub-mark"
      title={text('订阅')}
      aria-label={text('订阅')}
      disabled={adding !== null}
      onClick={(e) => {
        e.stopPropagation();
        onAdd(entry);
      }}
    >
      {adding === entry.id ? <Loader2 size={15} className="spin" /> : <Plus size={15} />}
    </button>
  );
}
