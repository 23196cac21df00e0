// ztr_cl: the control service's steps inside import and release (not yet written).
#include "runtime/zt_internal.h"

// Placeholder until the control service exists: a private server is not asked to end.
void zt_release_private(service_descriptor*) {}
