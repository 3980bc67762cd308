#pragma once
// An input stream that gives at most a fixed number of bytes of another
// stream: the body of a byte-range answer.

#include <gio/gio.h>

namespace quillet::shell {

// Takes a reference to `base`; reads stop after `limit` bytes.
GInputStream* bounded_stream_new(GInputStream* base, guint64 limit);

}  // namespace quillet::shell
