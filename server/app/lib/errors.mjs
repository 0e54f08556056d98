// Errors that carry the HTTP status and the message the page shows.

export function httpError(status, message) {
  const err = new Error(message);
  err.status = status;
  return err;
}
