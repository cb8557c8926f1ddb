// The water-wave visual drawn with WebGL through three.js. This module, and three with it, is
// loaded only when the first visual mounts; it imports only the classes it uses.

import { Camera, Mesh, NoBlending, PlaneGeometry, Scene, ShaderMaterial, WebGLRenderer } from 'three';

const vertexShader = /* glsl */ `
varying vec2 vUv;
void main() {
  vUv = uv;
  gl_Position = vec4(position.xy, 0.0, 1.0);
}
`;

const fragmentShader = /* glsl */ `
varying vec2 vUv;
uniform float uTime;
uniform float uLevel;
uniform float uAspect;
uniform float uWave;
uniform float uScale;

const float TAU = 6.28318;
const float PI = 3.14159;
const vec3 SHADE = vec3(0.690, 0.863, 0.914);
const vec3 SHADE2 = vec3(0.471, 0.729, 0.839);
const vec3 LIGHT = vec3(0.988, 0.996, 1.0);
const vec3 LINE = vec3(0.039, 0.431, 0.647);

float caustic(vec2 p, float t) {
  vec2 q = mod(p * TAU, TAU) - 250.0;
  vec2 i = q;
  float c = 1.0;
  for (int n = 0; n < 5; n++) {
    float tt = t * (1.0 - 3.5 / float(n + 1));
    i = q + vec2(cos(tt - i.x) + sin(tt + i.y), sin(tt - i.y) + cos(tt + i.x));
    c += 1.0 / length(vec2(q.x / (sin(i.x + tt) / 0.005), q.y / (cos(i.y + tt) / 0.005)));
  }
  c /= 5.0;
  c = 1.17 - pow(c, 1.4);
  return clamp(pow(abs(c), 8.0), 0.0, 1.0);
}

// sin(PI x) dips a hair below zero at x = 1, and pow of a negative base is undefined.
float envelope(float x) {
  return pow(max(sin(PI * x), 0.0), 1.3);
}

// (half height, centre)
vec2 band(float x, float amp, float k, float speed, float phase) {
  float env = envelope(x);
  float y = sin(x * TAU * k + uTime * speed + phase) * 0.65 + sin(x * TAU * k * 2.3 - uTime * speed * 0.6) * 0.35;
  float centre = 0.5 + sin(x * TAU * 0.8 + uTime * 0.7 + phase) * 0.03 * env;
  float halfHeight = env * (0.07 + amp * uLevel * (0.55 + 0.45 * y)) * 0.46;
  return vec2(halfHeight, centre);
}

void main() {
  float u = vUv.x;
  float v = vUv.y;
  float t = uTime * 0.45 + 4.0;
  float cz = caustic(vec2(u * uAspect * 0.55, v * 0.55) * uScale, t);
  vec3 water = mix(SHADE, LIGHT, cz);
  vec2 g = abs(fract(vec2(u * uAspect, v) * 7.0 * uScale) - 0.5);
  float joint = smoothstep(0.47, 0.5, max(g.x, g.y));
  water = mix(water, LIGHT, joint * 0.22);
  float px = fwidth(v) * 1.5;
  if (uWave < 0.5) {
    gl_FragColor = vec4(water, 1.0);
    return;
  }
  vec2 back = band(u, 0.95, 1.3, 0.9, 0.0);
  vec2 mainBand = band(u, 0.66, 2.0, -1.3, 1.7);
  float c2 = band(u, 0.0, 3.2, 2.2, 3.1).y;
  float hBack = back.x;
  float c0 = back.y;
  float hMain = mainBand.x;
  float c1 = mainBand.y;
  float aBack = (1.0 - smoothstep(-px, px, abs(v - c0) - hBack)) * 0.38;
  float aMain = 1.0 - smoothstep(-px, px, abs(v - c1) - hMain);
  vec3 colour = mix(SHADE, water, aMain);
  float alpha = max(aBack, aMain);
  float top = 1.0 - smoothstep(0.0, px * 2.2, abs(v - (c1 + hMain)));
  float bottom = 1.0 - smoothstep(0.0, px * 1.6, abs(v - (c1 - hMain)));
  colour = mix(colour, LIGHT, top * 0.95);
  colour = mix(colour, SHADE2, bottom * 0.9);
  alpha = max(alpha, max(top, bottom) * 0.95);
  float ly = c2 + sin(u * TAU * 3.2 + uTime * 2.2) * 0.055 * uLevel * envelope(u);
  float line = 1.0 - smoothstep(0.0, px * 1.8, abs(v - ly));
  colour = mix(colour, LINE, line * 0.85);
  alpha = max(alpha, line * 0.85);
  gl_FragColor = vec4(colour, alpha);
}
`;

export interface WaterRenderer {
  draw(time: number, level: number): void;
  dispose(): void;
}

/**
 * A renderer on the canvas that follows the host element's size. `resized` runs after every size
 * change: a new drawing buffer starts out cleared, so the caller draws again.
 */
export function createWaterRenderer(
  canvas: HTMLCanvasElement,
  host: HTMLElement,
  options: { wave: boolean; scale: number; level: number; resized: () => void },
): WaterRenderer {
  const renderer = new WebGLRenderer({ canvas, alpha: true, antialias: true, premultipliedAlpha: false });
  let geometry: PlaneGeometry | null = null;
  let material: ShaderMaterial | null = null;
  let observer: ResizeObserver | null = null;
  try {
    renderer.setPixelRatio(Math.min(window.devicePixelRatio || 1, 2));
    renderer.setClearColor(0x000000, 0);
    const uniforms = {
      uTime: { value: 0 },
      uLevel: { value: options.level },
      uAspect: { value: 1 },
      uWave: { value: options.wave ? 1 : 0 },
      uScale: { value: options.scale },
    };
    // The shader's colour and alpha go to the canvas as they are (not premultiplied), not blended
    // with the cleared buffer.
    material = new ShaderMaterial({ uniforms, vertexShader, fragmentShader, transparent: true, blending: NoBlending });
    geometry = new PlaneGeometry(2, 2);
    const scene = new Scene();
    scene.add(new Mesh(geometry, material));
    const camera = new Camera();
    // A shader that does not build leaves three drawing nothing: that counts as no WebGL.
    let shaderFailed = false;
    renderer.debug.onShaderError = () => {
      shaderFailed = true;
    };

    const size = () => {
      const width = host.clientWidth || 1;
      const height = host.clientHeight || 1;
      renderer.setSize(width, height, false);
      uniforms.uAspect.value = width / height;
    };
    size();
    renderer.render(scene, camera);
    if (shaderFailed) throw new Error('the water shader did not build');
    observer = new ResizeObserver(() => {
      size();
      options.resized();
    });
    observer.observe(host);

    const ownGeometry = geometry;
    const ownMaterial = material;
    return {
      draw(time, level) {
        uniforms.uTime.value = time;
        uniforms.uLevel.value = level;
        renderer.render(scene, camera);
      },
      dispose() {
        observer?.disconnect();
        ownGeometry.dispose();
        ownMaterial.dispose();
        renderer.dispose();
      },
    };
  } catch (error) {
    observer?.disconnect();
    geometry?.dispose();
    material?.dispose();
    renderer.dispose();
    throw error;
  }
}
