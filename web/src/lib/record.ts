// The microphone's input level, where the water wave reads it.
export { inputLevel } from './consultation/record';
