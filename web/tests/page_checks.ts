// Checks run in the page by both engines. The colour tokens of the shared style sheet as the design fixes them (OKLCH lightness %,
// chroma, hue, alpha), and a page function that reads what the engine computed for each.

export const colourTokens: Record<string, [number, number, number, number?]> = {
  '--bg': [98.2, 0.006, 95],
  '--bg-2': [96.4, 0.006, 95],
  '--bg-3': [93.6, 0.008, 95],
  '--panel': [99.6, 0.005, 210, 0.9],
  '--border': [89.5, 0.008, 230],
  '--line': [89.5, 0.008, 230],
  '--line-soft': [95.5, 0.008, 230],
  '--text': [23, 0.035, 245],
  '--ink': [23, 0.035, 245],
  '--text-2': [40, 0.03, 242],
  '--text-3': [36, 0.035, 245],
  '--text-4': [50, 0.025, 240],
  '--text-off': [58, 0.02, 240],
  '--accent': [50, 0.12, 234],
  '--accent-hover': [44, 0.12, 236],
  '--accent-ink': [99, 0.003, 95],
  '--accent-soft': [94, 0.025, 220],
  '--focus': [56, 0.14, 234],
  '--warn': [40, 0.09, 60],
  '--warn-soft': [96, 0.045, 85],
  '--ok': [42, 0.1, 160],
  '--ok-soft': [95.5, 0.03, 165],
  '--ok-dot': [60, 0.13, 160],
  '--err': [52, 0.17, 27],
  '--rec-dot': [52, 0.17, 27],
  '--rec-text': [52, 0.17, 27],
  '--err-soft': [95.5, 0.03, 27],
  '--grey-soft': [95.5, 0.008, 230],
  '--grey-hover': [92.5, 0.01, 230],
  '--shade': [86, 0.05, 212],
  '--light': [99.6, 0.005, 210],
};

export const otherTokens: Record<string, string> = {
  '--radius-panel': '22px',
  '--radius-inner': '12px',
  '--radius-btn': '999px',
  '--radius-tag': '6px',
};

/**
 * Runs in the page: for each name, the colour the engine computes for `color: var(name)` as
 * [L %, C, H, alpha], or the computed length of `width: var(name)` for the others.
 */
export function readComputedTokens(names: { colours: string[]; lengths: string[] }) {
  const probe = document.createElement('div');
  document.body.append(probe);
  const colours: Record<string, number[] | string> = {};
  for (const name of names.colours) {
    probe.style.color = `var(${name})`;
    const text = getComputedStyle(probe).color;
    const m = /^oklch\(([\d.]+)%?\s+([\d.]+)\s+([\d.]+)(?:\s*\/\s*([\d.]+))?\)$/.exec(text);
    if (!m) {
      colours[name] = text;
      continue;
    }
    // Engines write the lightness as a fraction or as a percentage.
    const l = Number(m[1]);
    colours[name] = [text.includes('%') ? l : l * 100, Number(m[2]), Number(m[3]), m[4] ? Number(m[4]) : 1];
  }
  const lengths: Record<string, string> = {};
  for (const name of names.lengths) {
    probe.style.color = '';
    probe.style.width = `var(${name})`;
    lengths[name] = getComputedStyle(probe).width;
  }
  probe.remove();
  const root = getComputedStyle(document.documentElement);
  return {
    colours,
    lengths,
    well: (() => {
      probe.style.cssText = 'color: var(--well)';
      document.body.append(probe);
      const c = getComputedStyle(probe).color;
      probe.remove();
      return c;
    })(),
    zoom: root.getPropertyValue('--zoom').trim(),
    fontSans: root.getPropertyValue('--font-sans').trim(),
    fontMono: root.getPropertyValue('--font-mono').trim(),
    bodyFont: getComputedStyle(document.body).fontSize,
  };
}

/** Compares what `readComputedTokens` gave with the table; returns the differences as text. */
export function tokenDifferences(read: ReturnType<typeof readComputedTokens>): string[] {
  const out: string[] = [];
  for (const [name, [l, c, h, a = 1]] of Object.entries(colourTokens)) {
    const got = read.colours[name];
    if (!Array.isArray(got)) {
      out.push(`${name}: ${got}`);
      continue;
    }
    const [gl, gc, gh, ga] = got;
    if (Math.abs(gl - l) > 0.05 || Math.abs(gc - c) > 0.0005 || Math.abs(gh - h) > 0.05 || Math.abs(ga - a) > 0.005) {
      out.push(`${name}: got ${got.join(' ')}, want ${[l, c, h, a].join(' ')}`);
    }
  }
  for (const [name, want] of Object.entries(otherTokens)) {
    if (read.lengths[name] !== want) out.push(`${name}: got ${read.lengths[name]}, want ${want}`);
  }
  if (!/^(rgb\(255, 255, 255\)|#fff|white)/.test(read.well)) out.push(`--well: ${read.well}`);
  if (read.bodyFont !== '17px') out.push(`body font size ${read.bodyFont}`);
  if (!read.fontSans.startsWith("'Funnel Sans'") && !read.fontSans.startsWith('"Funnel Sans"')) {
    out.push(`--font-sans: ${read.fontSans}`);
  }
  return out;
}

/**
 * Runs in the page: whether the frame meets the window's top and bottom edges and stops there,
 * told by what lies under those points and how far the document scrolls, so that it holds
 * whatever coordinates the engine reports zoomed boxes in.
 */
export function measureFrameFit() {
  const frame = document.querySelector('[data-testid=frame]')!;
  const x = innerWidth / 2;
  window.scrollTo(0, 100000);
  return {
    top: frame.contains(document.elementFromPoint(x, 1)),
    bottom: frame.contains(document.elementFromPoint(x, innerHeight - 1)),
    scrolled: window.scrollY,
  };
}

/**
 * Line breaks inside a word on the page: a wrapped line whose last character and the next line's
 * first are both letters or digits, as "녹음 시|작". A break at a space or after punctuation is
 * fine. Runs in the page; gives each break with a few characters either side.
 */
export function brokenWords(): string[] {
  const found: string[] = [];
  const letter = /[\p{L}\p{N}]/u;
  const range = document.createRange();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.textContent ?? '';
    if (text.trim().length < 2) continue;
    let lastTop: number | null = null;
    for (let i = 0; i < text.length; i++) {
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      const box = range.getClientRects()[0];
      if (!box || (box.width === 0 && box.height === 0)) continue;
      if (lastTop !== null && box.top > lastTop + box.height / 2 && letter.test(text[i - 1]) && letter.test(text[i])) {
        found.push(`${text.slice(Math.max(0, i - 6), i)}|${text.slice(i, i + 6)}`);
      }
      lastTop = box.top;
    }
  }
  return found;
}

/**
 * Runs in the page: the controls a user cannot bring whole into the window, or whose label does
 * not fit them. A control may sit in a pane that scrolls (the page, a list, a sheet); it counts as
 * reachable when scrolling those panes shows it whole inside each of them and inside the window,
 * not covered by another part of the page (a layer fixed over the window, as toasts, may cover
 * it). A box that clips without scrolling (overflow hidden) cannot be scrolled by the user, so a
 * control only such a scroll would show is out of reach, and so is one that needs the window
 * itself scrolled sideways. Elements matching `still` must be in view as the page stands, without
 * any scrolling. With a modal dialog open only its controls count. Gives each fault as
 * "label: what is wrong".
 */
export function controlsOutOfReach(still: string[] = []): string[] {
  const found: string[] = [];
  const selector = 'button, a[href], input:not([type=hidden]), select, textarea, summary, [role=button], [role=switch]';
  const scope = document.querySelector('[aria-modal=true]') ?? document.body;
  // The window's box in the coordinates the engine gives zoomed boxes in, and the factor from
  // those to the window's own, which hit testing takes.
  const probe = document.createElement('div');
  probe.style.cssText = 'position:fixed;inset:0;visibility:hidden;pointer-events:none';
  document.body.append(probe);
  const view = probe.getBoundingClientRect();
  probe.remove();
  const scale = innerWidth / view.width;
  const slack = 1;
  const inside = (r: DOMRect, box: { left: number; top: number; right: number; bottom: number }) =>
    r.left >= box.left - slack && r.top >= box.top - slack && r.right <= box.right + slack && r.bottom <= box.bottom + slack;
  const name = (el: Element) =>
    (el.getAttribute('aria-label') || (el as HTMLElement).innerText || (el as HTMLInputElement).placeholder || el.id || el.tagName)
      .trim()
      .replace(/\s+/g, ' ')
      .slice(0, 30);
  const fixedLayer = (el: Element | null) => {
    for (let a = el; a; a = a.parentElement) if (getComputedStyle(a).position === 'fixed') return true;
    return false;
  };
  const mustStay = new Set(still.flatMap((css) => [...document.querySelectorAll(css)]));
  const clips = (el: Element) => {
    const out: Element[] = [];
    for (let a = el.parentElement; a && a !== document.documentElement && a !== document.body; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (s.overflowX !== 'visible' || s.overflowY !== 'visible') out.push(a);
    }
    return out;
  };
  if (still.length && !mustStay.size) found.push(`nothing matches ${still.join(', ')}`);
  for (const el of mustStay) {
    const r = el.getBoundingClientRect();
    if (!inside(r, view) || clips(el).some((a) => !inside(r, a.getBoundingClientRect()))) found.push(`${name(el)}: not in view`);
  }
  const windowAt = { x: scrollX, y: scrollY };
  for (const el of scope.querySelectorAll<HTMLElement>(selector)) {
    const first = el.getBoundingClientRect();
    // Not drawn (a closed disclosure, a hidden part) or drawn for screen readers only.
    if (first.width <= 1 || first.height <= 1 || getComputedStyle(el).visibility === 'hidden') continue;
    const shut = el.closest('details:not([open])');
    if (shut && el !== shut.querySelector(':scope > summary')) continue;
    const boxes: { el: Element; top: number; left: number; scrolls: boolean }[] = [];
    for (let a = el.parentElement; a && a !== document.documentElement && a !== document.body; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
      const scrolls = /auto|scroll/.test(s.overflowY) || /auto|scroll/.test(s.overflowX);
      boxes.push({ el: a, top: a.scrollTop, left: a.scrollLeft, scrolls });
    }
    const label = name(el);
    if (!(el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement || el instanceof HTMLSelectElement)) {
      if (el.scrollWidth > el.clientWidth + 1) found.push(`${label}: the label is wider than the control`);
    }
    if (mustStay.has(el)) continue;
    el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint((r.left + r.width / 2) * scale, (r.top + r.height / 2) * scale);
    if (boxes.some((b) => !b.scrolls && (b.el.scrollTop !== b.top || b.el.scrollLeft !== b.left))) {
      found.push(`${label}: clipped by a box that does not scroll`);
    } else if (scrollX !== windowAt.x) {
      found.push(`${label}: the window must scroll sideways`);
    } else if (!inside(r, view)) {
      found.push(`${label}: outside the window`);
    } else if (boxes.some((b) => !inside(r, b.el.getBoundingClientRect()))) {
      found.push(`${label}: larger than its pane`);
    } else if (hit && !el.contains(hit) && !fixedLayer(hit)) {
      found.push(`${label}: covered by ${hit.tagName.toLowerCase()}.${[...hit.classList].join('.')}`);
    }
    for (const b of boxes) {
      b.el.scrollTop = b.top;
      b.el.scrollLeft = b.left;
    }
    scrollTo(windowAt.x, windowAt.y);
  }
  return found;
}

/**
 * Runs in the page: boxes that clip without scrolling (overflow hidden) and hold more than they
 * show, so that part of their content can never be seen, and boxes whose content runs out of
 * them (over what follows). Gives each as "tag.class: what it shows of what it holds".
 */
export function clippedContent(): string[] {
  const found: string[] = [];
  const scope = document.querySelector('[aria-modal=true]') ?? document.body;
  for (const el of [scope, ...scope.querySelectorAll<HTMLElement>('*')]) {
    if (el.clientWidth <= 1 || el.clientHeight <= 1) continue;
    const s = getComputedStyle(el);
    const what = `${el.tagName.toLowerCase()}.${[...el.classList].join('.')}`;
    if (s.overflowY === 'visible' && s.display !== 'inline' && el.scrollHeight > el.clientHeight + 2 && el.children.length) {
      // Content that runs out of its box runs into what follows it.
      found.push(`${what}: holds ${el.scrollHeight} px in ${el.clientHeight} px`);
    } else if (/hidden|clip/.test(s.overflowY) && el.scrollHeight > el.clientHeight + 1) {
      found.push(`${what}: shows ${el.clientHeight} of ${el.scrollHeight} px high`);
    } else if (/hidden|clip/.test(s.overflowX) && el.scrollWidth > el.clientWidth + 1) {
      found.push(`${what}: shows ${el.clientWidth} of ${el.scrollWidth} px wide`);
    }
  }
  return found;
}
