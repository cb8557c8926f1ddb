// Stand-in until the background watchers land: boot and the signed-in start call these.
export function startReachabilityWatch(): void {}
export function checkServer(): void {}
