/*
 * Counts pages and calls malloc_trim at each multiple of every_.
 */
#include "lib/utils/page_trim.h"

#include <malloc.h>

namespace tavix::utils {

void PageTrim::PageDone() {
  if (++pages_ % every_ == 0) malloc_trim(0);
}

}  // namespace tavix::utils
