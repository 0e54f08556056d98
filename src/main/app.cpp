#include "main/app.h"

namespace quillmere {

ServerStatus read_status(Server& server) {
  std::lock_guard lock(server.status_mutex);
  return server.status;
}

bool is_quitting(const Server& server) {
  return server.quitting.load();
}

void write_status(Server& server, ServerStatus status) {
  std::lock_guard lock(server.status_mutex);
  server.status = status;
}

}  // namespace quillmere
