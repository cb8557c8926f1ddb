// The WebGL water renderer alone: window.waterFrame draws one frame at a fixed time and level
// and reads back the drawing buffer as it is (RGBA, not premultiplied, bottom row first).
import { createWaterRenderer } from '$lib/water_gl';
import { waterFrame } from '../../water_frame';

(window as unknown as { waterFrame: unknown }).waterFrame = waterFrame(createWaterRenderer);
