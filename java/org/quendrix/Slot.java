package org.quendrix;

/** One run's native state and its output's buffer: held by one run at a time. */
final class Slot {
    final long handle;
    /** The output's buffer while the slot keeps its buffers, else null; guarded by the NativeState. */
    byte[] chunk;
    /** The thread whose run holds it, or null; guarded by the NativeState. */
    Thread holder;
    /** The run's console lines as they are read, or null; the run's own. */
    ConsoleTap tap;

    Slot(long handle) {
        this.handle = handle;
    }
}
