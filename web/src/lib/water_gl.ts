// The water-wave visual drawn with WebGL 2 directly: one program, one buffer holding the 2 × 2
// plane, five uniforms. Loaded only when the first visual mounts.

const vertexShader = /* glsl */ `
in vec2 position;
in vec2 uv;
out vec2 vUv;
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

// GLSL ES 3.00 around the shaders as written: `varying` and `gl_FragColor` in the older words.
const vertexPrefix = '#version 300 es\nprecision highp float;\nprecision highp int;\n';
const fragmentPrefix =
  '#version 300 es\nprecision highp float;\nprecision highp int;\n#define varying in\n' +
  'layout(location = 0) out highp vec4 fragColour;\n#define gl_FragColor fragColour\n';

// The plane covering clip space, as a strip: x, y, u, v per corner (uv origin at the bottom left).
const plane = new Float32Array([-1, -1, 0, 0, 1, -1, 1, 0, -1, 1, 0, 1, 1, 1, 1, 1]);

export interface WaterRenderer {
  draw(time: number, level: number): void;
  dispose(): void;
  /** WebGL runs on the processor (no graphics hardware): every frame costs a share of a core. */
  software: boolean;
}

const SOFTWARE_RENDERERS = /llvmpipe|softpipe|swiftshader/i;

/**
 * The renderer's own name: from the desktop shell where the engine hides it from pages (WebKit
 * names every renderer "Apple GPU"), else from the engine.
 */
function rendererName(gl: WebGL2RenderingContext): string {
  const fromShell = (window as { __QUORVEL_GL_RENDERER__?: string }).__QUORVEL_GL_RENDERER__;
  if (fromShell) return fromShell;
  const info = gl.getExtension('WEBGL_debug_renderer_info');
  return String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER) ?? '');
}

function compile(gl: WebGL2RenderingContext, type: number, source: string): WebGLShader {
  const shader = gl.createShader(type);
  if (!shader) throw new Error('no shader');
  gl.shaderSource(shader, source);
  gl.compileShader(shader);
  if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS) && !gl.isContextLost()) {
    const log = gl.getShaderInfoLog(shader);
    gl.deleteShader(shader);
    throw new Error(`the water shader did not build: ${log}`);
  }
  return shader;
}

/**
 * A renderer on the canvas that follows the host element's size. `resized` runs after every size
 * change: a new drawing buffer starts out cleared, so the caller draws again. Throws where WebGL 2
 * is missing or the shaders do not build.
 */
export function createWaterRenderer(
  canvas: HTMLCanvasElement,
  host: HTMLElement,
  options: { wave: boolean; scale: number; level: number; resized: () => void },
): WaterRenderer {
  // No depth or stencil buffer: one flat quad covers every pixel.
  const gl = canvas.getContext('webgl2', {
    alpha: true,
    antialias: true,
    premultipliedAlpha: false,
    depth: false,
    stencil: false,
    preserveDrawingBuffer: false,
  });
  if (!gl) throw new Error('no WebGL 2');
  const ratio = Math.min(window.devicePixelRatio || 1, 2);
  const shaders: WebGLShader[] = [];
  let program: WebGLProgram | null = null;
  let buffer: WebGLBuffer | null = null;
  let observer: ResizeObserver | null = null;
  const free = () => {
    observer?.disconnect();
    gl.deleteBuffer(buffer);
    gl.deleteProgram(program);
    for (const shader of shaders) gl.deleteShader(shader);
    // The context's buffers go now, not when the canvas is collected.
    gl.getExtension('WEBGL_lose_context')?.loseContext();
  };
  try {
    shaders.push(compile(gl, gl.VERTEX_SHADER, vertexPrefix + vertexShader));
    shaders.push(compile(gl, gl.FRAGMENT_SHADER, fragmentPrefix + fragmentShader));
    program = gl.createProgram();
    if (!program) throw new Error('no program');
    for (const shader of shaders) gl.attachShader(program, shader);
    gl.bindAttribLocation(program, 0, 'position');
    gl.bindAttribLocation(program, 1, 'uv');
    gl.linkProgram(program);
    if (!gl.getProgramParameter(program, gl.LINK_STATUS)) throw new Error(`the water shader did not link: ${gl.getProgramInfoLog(program)}`);
    gl.useProgram(program);

    buffer = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
    gl.bufferData(gl.ARRAY_BUFFER, plane, gl.STATIC_DRAW);
    gl.enableVertexAttribArray(0);
    gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 16, 0);
    gl.enableVertexAttribArray(1);
    gl.vertexAttribPointer(1, 2, gl.FLOAT, false, 16, 8);

    const at = (name: string) => gl.getUniformLocation(program!, name);
    const uTime = at('uTime');
    const uLevel = at('uLevel');
    const uAspect = at('uAspect');
    gl.uniform1f(uTime, 0);
    gl.uniform1f(uLevel, options.level);
    gl.uniform1f(uAspect, 1);
    gl.uniform1f(at('uWave'), options.wave ? 1 : 0);
    gl.uniform1f(at('uScale'), options.scale);
    // The shader's colour and alpha go to the canvas as they are (not premultiplied), not blended
    // with the cleared buffer.
    gl.disable(gl.BLEND);
    gl.clearColor(0, 0, 0, 0);

    const size = () => {
      const width = host.clientWidth || 1;
      const height = host.clientHeight || 1;
      canvas.width = Math.floor(width * ratio);
      canvas.height = Math.floor(height * ratio);
      gl.viewport(0, 0, canvas.width, canvas.height);
      gl.uniform1f(uAspect, width / height);
    };
    const render = () => {
      gl.clear(gl.COLOR_BUFFER_BIT);
      gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
    };
    size();
    render();
    observer = new ResizeObserver(() => {
      size();
      options.resized();
    });
    observer.observe(host);

    return {
      draw(time, level) {
        gl.uniform1f(uTime, time);
        gl.uniform1f(uLevel, level);
        render();
      },
      dispose: free,
      software: SOFTWARE_RENDERERS.test(rendererName(gl)),
    };
  } catch (error) {
    free();
    throw error;
  }
}
