// Help opens beside the page (in Quillmere's window, in the browser). "Back"
// closes this tab when it was opened for Help, so the page that is already
// open is where the user returns, not a second copy of it; a tab the user
// came to otherwise goes back or to the page.
document.getElementById('back').addEventListener('click', (event) => {
  if (history.length > 1) {
    event.preventDefault();
    history.back();
    return;
  }
  window.close();
  // A tab that may not be closed by its page follows the link.
  if (!window.closed) return;
  event.preventDefault();
});
