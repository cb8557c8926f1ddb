// The water-wave visual drawn with Canvas 2D, where WebGL is missing or fails: the two bands only,
// no pool floor, caustic or middle line.

import type { WaterMode } from './water_level';

type Point = [number, number];

function bandPoints(W: number, H: number, time: number, level: number, amp: number, k: number, speed: number, phase: number) {
  const upper: Point[] = [];
  const lower: Point[] = [];
  for (let x = 0; x <= W; x += 4) {
    const p = x / W;
    const m = Math.pow(Math.max(0, Math.sin(Math.PI * p)), 1.3);
    const y = Math.sin(p * 2 * Math.PI * k + time * speed + phase) * 0.65 + Math.sin(p * 2 * Math.PI * k * 2.3 - time * speed * 0.6) * 0.35;
    const half = m * (0.07 + amp * level * (0.55 + 0.45 * y)) * (H * 0.46);
    const centre = H / 2 + Math.sin(p * 2 * Math.PI * 0.8 + time * 0.7 + phase) * 5 * m;
    upper.push([x, centre - half]);
    lower.push([x, centre + half]);
  }
  return { upper, lower };
}

function fillBand(ctx: CanvasRenderingContext2D, upper: Point[], lower: Point[], style: string) {
  ctx.beginPath();
  upper.forEach(([x, y], i) => (i === 0 ? ctx.moveTo(x, y) : ctx.lineTo(x, y)));
  for (let i = lower.length - 1; i >= 0; i--) ctx.lineTo(lower[i][0], lower[i][1]);
  ctx.closePath();
  ctx.fillStyle = style;
  ctx.fill();
}

function strokeLine(ctx: CanvasRenderingContext2D, points: Point[], style: string, width: number) {
  ctx.beginPath();
  points.forEach(([x, y], i) => (i === 0 ? ctx.moveTo(x, y) : ctx.lineTo(x, y)));
  ctx.strokeStyle = style;
  ctx.lineWidth = width;
  ctx.lineJoin = 'round';
  ctx.stroke();
}

export function drawFallback(canvas: HTMLCanvasElement, mode: WaterMode, time: number, level: number): void {
  const ratio = window.devicePixelRatio || 1;
  const W = canvas.clientWidth || 440;
  const H = canvas.clientHeight || 170;
  if (canvas.width !== Math.round(W * ratio)) {
    canvas.width = Math.round(W * ratio);
    canvas.height = Math.round(H * ratio);
  }
  const ctx = canvas.getContext('2d');
  if (!ctx) return;
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, W, H);
  if (mode === 'light') {
    ctx.fillStyle = 'rgb(176, 220, 233)';
    ctx.fillRect(0, 0, W, H);
    return;
  }
  const back = bandPoints(W, H, time, level, 0.95, 1.3, 0.9, 0);
  fillBand(ctx, back.upper, back.lower, 'rgba(176, 220, 233, 0.38)');
  const main = bandPoints(W, H, time, level, 0.66, 2, -1.3, 1.7);
  fillBand(ctx, main.upper, main.lower, 'rgb(196, 230, 240)');
  strokeLine(ctx, main.lower, 'rgba(120, 186, 214, 0.9)', 1.5);
  strokeLine(ctx, main.upper, 'rgba(255, 255, 255, 0.95)', 2.5);
}
