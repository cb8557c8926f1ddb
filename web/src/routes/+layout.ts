// The pages run in the client only; the program serves index.html for every route.
export const ssr = false;
export const prerender = false;
