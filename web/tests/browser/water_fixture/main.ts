// One water-wave visual alone on a page, for the visual's own tests: ?mode=wave|light&rms=0.1.
// window.fixture sets the level and unmounts it.
import { mount, unmount } from 'svelte';
import WaterWave from '$lib/components/WaterWave.svelte';
import { inputLevel } from '$lib/record';

const query = new URLSearchParams(location.search);
inputLevel.set({ rms: Number(query.get('rms') ?? 0), peak: 0 });
const host = document.getElementById('host')!;
const visual = mount(WaterWave, {
  target: host,
  props: { mode: (query.get('mode') ?? 'wave') as 'wave' | 'light', label: query.get('label') ?? '', scale: 0.3 },
});
(window as unknown as { fixture: unknown }).fixture = {
  level: (rms: number) => inputLevel.set({ rms, peak: 0 }),
  unmount: () => unmount(visual),
};
