// Where the docked video sits: over the slot's box, clipped where the box leaves the
// scrolling column (or the page body) at its top or bottom. Viewport pixels.
export function dockPlacement(slot, column) {
  const left = Math.round(slot.left);
  const top = Math.round(slot.top);
  const width = Math.round(slot.width);
  const height = Math.round(slot.height);
  const clipTop = Math.max(0, Math.min(height, Math.round(column.top - slot.top)));
  const clipBottom = Math.max(0, Math.min(height - clipTop, Math.round(slot.top + slot.height - column.bottom)));
  return { left, top, width, height, clipTop, clipBottom };
}

export const samePlacement = (a, b) =>
  !!a && !!b && ['left', 'top', 'width', 'height', 'clipTop', 'clipBottom'].every((k) => a[k] === b[k]);

// The element's style for a placement; inside the column nothing is clipped.
export function placementStyle(p) {
  const clip = p.clipTop || p.clipBottom ? `inset(${p.clipTop}px 0px ${p.clipBottom}px 0px round 12px)` : 'none';
  return {
    left: `${p.left}px`,
    top: `${p.top}px`,
    width: `${p.width}px`,
    height: `${p.height}px`,
    clipPath: clip,
  };
}
