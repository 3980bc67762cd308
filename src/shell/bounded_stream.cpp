/*
 * A GInputStream subclass, registered with GObject on first use, that holds a reference to another
 * stream and a count of bytes still allowed. Reads are passed through with the request shortened
 * to that count, and end of stream is reported once the count reaches zero. Closing closes the
 * wrapped stream, and finalizing drops the reference taken by bounded_stream_new.
 */
#include "shell/bounded_stream.h"

#include <algorithm>

namespace {

struct BoundedStream {
    GInputStream parent;
    GInputStream* base;
    guint64 remaining;
};

struct BoundedStreamClass {
    GInputStreamClass parent_class;
};

GType bounded_stream_get_type();

void bounded_stream_init(BoundedStream* self) {
    self->base = nullptr;
    self->remaining = 0;
}

gssize bounded_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
    auto* self = reinterpret_cast<BoundedStream*>(stream);
    // With remaining 10 and count 4096, only 10 bytes are asked for; the next read gets n 0 and
    // returns 0, which callers take as end of stream.
    const gsize n = static_cast<gsize>(std::min<guint64>(count, self->remaining));
    if (n == 0) return 0;
    const gssize got = g_input_stream_read(self->base, buffer, n, cancellable, error);
    // Only a positive result is subtracted; an error (-1) or the wrapped stream's own end (0)
    // leaves the count unchanged.
    if (got > 0) self->remaining -= static_cast<guint64>(got);
    return got;
}

gboolean bounded_close(GInputStream* stream, GCancellable* cancellable, GError** error) {
    auto* self = reinterpret_cast<BoundedStream*>(stream);
    return g_input_stream_close(self->base, cancellable, error);
}

gpointer bounded_parent_class = nullptr;

void bounded_finalize(GObject* object) {
    auto* self = reinterpret_cast<BoundedStream*>(object);
    // A base still null from bounded_stream_init is skipped by g_clear_object.
    g_clear_object(&self->base);
    G_OBJECT_CLASS(bounded_parent_class)->finalize(object);
}

void bounded_stream_class_init(BoundedStreamClass* klass) {
    bounded_parent_class = g_type_class_peek_parent(klass);
    G_OBJECT_CLASS(klass)->finalize = bounded_finalize;
    G_INPUT_STREAM_CLASS(klass)->read_fn = bounded_read;
    G_INPUT_STREAM_CLASS(klass)->close_fn = bounded_close;
}

GType bounded_stream_get_type() {
    static GType type = 0;
    // g_once_init_enter and g_once_init_leave register the type once, even when several threads
    // ask for it at the same moment.
    if (g_once_init_enter(&type)) {
        const GType t = g_type_register_static_simple(
            G_TYPE_INPUT_STREAM, g_intern_static_string("QuilletBoundedStream"), sizeof(BoundedStreamClass),
            reinterpret_cast<GClassInitFunc>(+[](gpointer klass, gpointer) {
                bounded_stream_class_init(static_cast<BoundedStreamClass*>(klass));
            }),
            sizeof(BoundedStream),
            reinterpret_cast<GInstanceInitFunc>(+[](GTypeInstance* instance, gpointer) {
                bounded_stream_init(reinterpret_cast<BoundedStream*>(instance));
            }),
            static_cast<GTypeFlags>(0));
        g_once_init_leave(&type, t);
    }
    return type;
}

}  // namespace

namespace quillet::shell {

GInputStream* bounded_stream_new(GInputStream* base, guint64 limit) {
    auto* self = static_cast<BoundedStream*>(g_object_new(bounded_stream_get_type(), nullptr));
    self->base = G_INPUT_STREAM(g_object_ref(base));
    self->remaining = limit;
    return G_INPUT_STREAM(self);
}

}  // namespace quillet::shell
