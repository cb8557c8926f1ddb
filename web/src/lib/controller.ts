// Stand-in until the recording controller lands: boot calls this.
export function wireRecorderEvents(): void {}
