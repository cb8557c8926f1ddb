// Stand-in until finishing and restore land: the signed-in start calls this.
export function restoreAtStart(): void {}
