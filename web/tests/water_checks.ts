// Reads a screenshot of a water-wave visual in the page itself (so the same check runs in Chromium
// and in the program's WebKitGTK window): how much of the height the water band covers in the
// middle columns, and the colours at a corner and at the centre. Self-contained: it is sent to the
// page as text.

export interface WaterProfile {
  width: number;
  height: number;
  /** Median share of rows that differ from the background, over the middle 40 % of columns. */
  coverage: number;
  corner: number[];
  centre: number[];
  /** Every pixel has the top-left pixel's colour (±1). */
  uniform: boolean;
}

export interface ProfileInput {
  /** The screenshot, Base64 PNG. */
  png: string;
  /** Where the visual is in the page (CSS pixels); null when the shot is the visual alone. */
  rect: { x: number; y: number; width: number; height: number } | null;
  /** The colour that counts as "nothing drawn"; null takes the top-left pixel. */
  background: number[] | null;
}

export async function waterProfile({ png, rect, background }: ProfileInput): Promise<WaterProfile> {
  const image = new Image();
  image.src = 'data:image/png;base64,' + png;
  await image.decode();
  const scale = rect ? image.naturalWidth / window.innerWidth : 1;
  const x0 = rect ? Math.round(rect.x * scale) : 0;
  const y0 = rect ? Math.round(rect.y * scale) : 0;
  const width = rect ? Math.round(rect.width * scale) : image.naturalWidth;
  const height = rect ? Math.round(rect.height * scale) : image.naturalHeight;
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext('2d')!;
  ctx.drawImage(image, -x0, -y0);
  const data = ctx.getImageData(0, 0, width, height).data;
  const at = (x: number, y: number) => {
    const i = (y * width + x) * 4;
    return [data[i], data[i + 1], data[i + 2]];
  };
  const topLeft = at(1, 1);
  const empty = background ?? topLeft;
  const differs = (p: number[], limit: number, from = empty) => p.some((v, i) => Math.abs(v - from[i]) > limit);
  const shares: number[] = [];
  for (let x = Math.floor(width * 0.3); x < Math.ceil(width * 0.7); x++) {
    let rows = 0;
    for (let y = 0; y < height; y++) if (differs(at(x, y), 12)) rows++;
    shares.push(rows / height);
  }
  shares.sort((a, b) => a - b);
  let uniform = true;
  for (let y = 0; y < height && uniform; y++) for (let x = 0; x < width; x++) if (differs(at(x, y), 1, topLeft)) { uniform = false; break; }
  return {
    width,
    height,
    coverage: shares[Math.floor(shares.length / 2)] ?? 0,
    corner: at(1, 1),
    centre: at(Math.floor(width / 2), Math.floor(height / 2)),
    uniform,
  };
}
