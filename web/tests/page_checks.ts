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
