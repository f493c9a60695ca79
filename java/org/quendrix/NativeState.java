package org.quendrix;

import java.nio.file.Path;
import java.util.concurrent.TimeUnit;

/**
 * The native states and the private folder of one Analyser: freed by its
 * close(), by the cleaner for one never closed, and at the JVM's orderly
 * end by its shutdown hook. A run holds a slot from its start to the end of its
 * output, and the states are freed only while no run holds one.
 */
final class NativeState implements Runnable {
    /**
     * Slots that keep their buffers (native and chunk) while no run holds
     * them: the few that a run takes next, so that an instance of a high
     * concurrency costs little while it is idle.
     */
    private static final int WARM_SLOTS = 4;

    final Slot[] slots;
    final Path privateFolder;
    volatile boolean closed;
    /** Set by close(): the last run to let go frees the states. */
    volatile boolean freeWhenDone;
    private int held;
    private boolean freed;

    NativeState(long[] handles, Path privateFolder) {
        slots = new Slot[handles.length];
        for (int i = 0; i < handles.length; i++) slots[i] = new Slot(handles[i]);
        this.privateFolder = privateFolder;
    }

    /** A free slot for the calling thread (its run has a turn of the Analyser's), or null once the states are freed. */
    synchronized Slot take() {
        return take(Thread.currentThread());
    }

    /** The same for a holder that is not the calling thread. */
    synchronized Slot take(Thread holder) {
        if (freed) return null;
        // One that kept its buffers first.
        Slot cold = null;
        for (Slot slot : slots) {
            if (slot.holder != null) continue;
            if (slot.chunk != null) return hold(slot, holder);
            if (cold == null) cold = slot;
        }
        if (cold == null) throw new IllegalStateException("a turn without a free slot");
        cold.chunk = new byte[AnalyserNatives.OUTPUT_CHUNK];
        return hold(cold, holder);
    }

    private Slot hold(Slot slot, Thread holder) {
        slot.holder = holder;
        held++;
        return slot;
    }

    /**
     * Lets go of a slot, before its turn is given back. Beyond WARM_SLOTS
     * idle ones, it frees its buffers (its run has let its output go).
     */
    void give(Slot slot) {
        synchronized (this) {
            if (!freed && idleWarmSlots() >= WARM_SLOTS) {
                AnalyserNatives.idle(slot.handle);
                slot.chunk = null;
            }
            slot.holder = null;
            held--;
            notifyAll();
        }
    }

    private int idleWarmSlots() {
        int warm = 0;
        for (Slot slot : slots) {
            if (slot.holder == null && slot.chunk != null) warm++;
        }
        return warm;
    }

    /** Whether a run of the calling thread holds a slot. */
    synchronized boolean heldByCurrentThread() {
        for (Slot slot : slots) {
            if (slot.holder == Thread.currentThread()) return true;
        }
        return false;
    }

    /**
     * Whether the run on a slot's state has ended, asked by a thread that
     * does not hold the slot (the waiter's sweep): under this monitor,
     * which the freeing takes, so never of a freed state (which counts
     * as ended).
     */
    synchronized boolean hasEnded(long handle) {
        return freed || AnalyserNatives.hasEnded(handle);
    }

    /**
     * Ends run number run on a slot's state if it runs still, for a
     * thread that does not hold the slot (the time limit, cancel): as
     * hasEnded, never on a freed state.
     */
    synchronized void endRun(long handle, long run, boolean interrupted) {
        if (!freed) AnalyserNatives.endRun(handle, run, interrupted);
    }

    /** Stops every run in progress, if the states are not freed yet. */
    synchronized void stop() {
        if (freed) return;
        for (Slot slot : slots) AnalyserNatives.stop(slot.handle);
    }

    /** Waits until no run holds a slot, for at most nanos: whether none does. */
    synchronized boolean awaitUnheld(long nanos) throws InterruptedException {
        long deadline = System.nanoTime() + nanos;
        while (held > 0) {
            long left = deadline - System.nanoTime();
            if (left <= 0) return false;
            TimeUnit.NANOSECONDS.timedWait(this, left);
        }
        return true;
    }

    /** Frees the states if no run holds a slot: whether they are freed. */
    synchronized boolean freeIfUnheld() {
        if (held > 0) return freed;
        run();
        return true;
    }

    /** Frees the states, once; no run holds a slot, or no other thread can reach them. */
    @Override
    public synchronized void run() {
        if (freed) return;
        freed = true;
        closed = true;
        EndOfJvm.unregister(this);
        for (Slot slot : slots) AnalyserNatives.free(slot.handle);
        if (privateFolder != null) PrivateFolder.remove(privateFolder);
    }
}
