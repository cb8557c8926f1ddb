// One frame of the WebGL water renderer at a fixed time and level, read back from the drawing
// buffer, for comparing renderers pixel by pixel. Runs in the page (Chromium or the program's
// window); the canvas sits in a host of the given CSS size, at the page's own pixel ratio.

import type { createWaterRenderer } from '../src/lib/water_gl';

export interface FrameCase {
  width: number;
  height: number;
  wave: boolean;
  scale: number;
  time: number;
  level: number;
}

export interface Frame {
  width: number;
  height: number;
  /** Base64 of width × height × 4 bytes. */
  rgba: string;
}

export function waterFrame(create: typeof createWaterRenderer) {
  return (c: FrameCase): Frame => {
    const host = document.createElement('div');
    host.style.cssText = `width:${c.width}px;height:${c.height}px`;
    const canvas = document.createElement('canvas');
    canvas.style.cssText = 'display:block;width:100%;height:100%';
    host.appendChild(canvas);
    document.body.appendChild(host);
    const renderer = create(canvas, host, { wave: c.wave, scale: c.scale, level: c.level, resized: () => {} });
    try {
      renderer.draw(c.time, c.level);
      // The context the renderer made; asking again hands back the same one.
      const gl = (canvas.getContext('webgl2') ?? canvas.getContext('webgl')) as WebGLRenderingContext;
      const width = gl.drawingBufferWidth;
      const height = gl.drawingBufferHeight;
      const pixels = new Uint8Array(width * height * 4);
      gl.readPixels(0, 0, width, height, gl.RGBA, gl.UNSIGNED_BYTE, pixels);
      let binary = '';
      for (let i = 0; i < pixels.length; i += 0x8000) binary += String.fromCharCode(...pixels.subarray(i, i + 0x8000));
      return { width, height, rgba: btoa(binary) };
    } finally {
      renderer.dispose();
      host.remove();
    }
  };
}
