#include "ndx/ndx_view.h"

#include <optional>
#include <string>

#include "dbcore/error.h"
#include "dbcore/internal_sites.h"
#include "expr/lex_cache.h"
#include "ndx/ndx.h"
#include "ndx/ndx_handle.h"

namespace {

// The handle and the path its messages give, freed together.
struct view_handle : index_handle {
  std::string path_copy;
};

// Writes are never asked of the view's client: nothing fetches its blocks
// for writing.
void refuse_write(void*, uint8_t*, uint32_t) {
  raise_internal(ERR_INTERNAL, internal_check::VIEW_WRITE);
}

}  // namespace

index_handle* ndx_view_open(const char* name, const ndx_header& header, void* context,
                            page_callback read_block) {
  auto* view = new view_handle{};
  try {
    view->path_copy = name;
    view->fd = -1;
    view->path = view->path_copy.data();
    view->header = header;
    view->depth = -1;
    view->bare_field = BARE_FIELD_UNKNOWN;
    if (read_block) view->client = pool_register(ndx_shared_pool(), context, read_block, refuse_write);
  } catch (...) {
    delete view;
    throw;
  }
  return view;
}

void ndx_view_close(index_handle* index) {
  auto* view = static_cast<view_handle*>(index);
  // Its pages are clean: the release only forgets them.
  std::optional<db_error> ignored;
  if (view->client) run_guarded([&] { pool_release(view->client); }, ignored);
  expr_lex_cache_free(view->lex_cache);
  delete view;
}
