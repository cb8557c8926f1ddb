import type { HandleClientError } from '@sveltejs/kit';

// A page that fails to load shows the error page; the error itself goes to the console only.
export const handleError: HandleClientError = ({ error }) => {
  console.error(error);
};
