// The list of live views and the view being handed over: the family's state.
#include <cstdlib>

#include "sharr/sharr.h"
#include "sharr/sharr_platform.h"

namespace kalders::sharr {

FamilyState gState;

void ReleaseAbandonedView(void *view) { ReleaseMapping(static_cast<UCHAR *>(view)); }

void InitFamilyState() {
  gState.mappings = nullptr;
  gState.handOver.End();
}

MappedFile *FindMapping(const void *data, MappedFile **before) {
  MappedFile *previous = nullptr;
  for (MappedFile *m = gState.mappings; m; previous = m, m = m->next) {
    if (m->view == data) {
      if (before) *before = previous;
      return m;
    }
  }
  return nullptr;
}

void AddMapping(MappedFile *record) {
  record->next = gState.mappings;
  gState.mappings = record;
}

void ReleaseMapping(UCHAR *data) {
  MappedFile *before;
  MappedFile *m = FindMapping(data, &before);
  if (!m) return;
  if (gState.handOver.Holds(data)) gState.handOver.End();  // the host took the view, then let go
  // Changes reach the file before the view goes away.
  if (!m->readOnly) platform::Platform().flushView(m->view, m->bytes);
  platform::Platform().closeMappedView(m->view, m->bytes, m->fd);
  (before ? before->next : gState.mappings) = m->next;
  free(m);
}

void ExitFamilyState() {
  gState.handOver.End();
  while (gState.mappings) ReleaseMapping(static_cast<UCHAR *>(gState.mappings->view));
}

}  // namespace kalders::sharr
