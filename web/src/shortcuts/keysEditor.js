// The shortcut editor's changes to the `shortcuts` setting. Every change stores the whole
// list of the action it touches; other stored actions stay as they are.
export const MAX_KEYS = 3;

const keysOf = (actions, id, shortcuts) => {
  const stored = shortcuts?.[id];
  if (Array.isArray(stored)) return stored;
  return actions.find((a) => a.id === id)?.keys ?? [];
};

const firstOwner = (actions, combo, shortcuts) =>
  actions.find((a) => keysOf(actions, a.id, shortcuts).includes(combo)) ?? null;

const put = (shortcuts, id, list) => ({ ...(shortcuts ?? {}), [id]: list });

// What a recorded combination does at position `index` of `id` (null when adding).
export function recordCombo({ actions, reserved }, shortcuts, id, index, combo) {
  if (reserved.includes(combo)) return { kind: 'reserved', combo };
  const owner = firstOwner(actions, combo, shortcuts);
  if (owner && owner.id !== id) return { kind: 'taken', combo, action: owner };
  const list = [...keysOf(actions, id, shortcuts)];
  if (index === null || index === undefined || index >= list.length) {
    if (list.includes(combo)) return { kind: 'same' };
    list.push(combo);
  } else {
    list[index] = combo;
  }
  return { kind: 'saved', shortcuts: put(shortcuts, id, [...new Set(list)]) };
}

export function removeCombo({ actions }, shortcuts, id, index) {
  const list = keysOf(actions, id, shortcuts).filter((_, i) => i !== index);
  return put(shortcuts, id, list);
}

// "改给这里用": the combination leaves the other action and joins this one, once.
export function moveCombo({ actions }, shortcuts, id, fromId, combo) {
  const from = keysOf(actions, fromId, shortcuts).filter((c) => c !== combo);
  const mine = keysOf(actions, id, shortcuts).filter((c) => c !== combo);
  return put(put(shortcuts, fromId, from), id, [...mine, combo]);
}

export function resetAction(shortcuts, id) {
  const next = { ...(shortcuts ?? {}) };
  delete next[id];
  return next;
}

export function isChanged({ actions }, shortcuts, id) {
  const stored = shortcuts?.[id];
  if (!Array.isArray(stored)) return false;
  const defaults = actions.find((a) => a.id === id)?.keys ?? [];
  return stored.length !== defaults.length || stored.some((c, i) => c !== defaults[i]);
}
