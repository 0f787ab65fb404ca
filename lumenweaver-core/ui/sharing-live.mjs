// Placeholder live-paint module: the live Sharing panel is not part of this build yet.
export function paintPlaceholder(host) {
  if (!host) return;
  host.dataset.live = 'placeholder';
}
