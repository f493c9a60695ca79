package org.quendrix;

import java.util.concurrent.CompletableFuture;

/** A native run handed to a platform thread. */
final class NativeRun implements Runnable {
    final CompletableFuture<Integer> result = new CompletableFuture<>();
    private final long handle;
    private final byte[] bytes;
    private final boolean framed;
    private Thread worker;
    private boolean interruptWanted;

    NativeRun(long handle, byte[] bytes, boolean framed) {
        this.handle = handle;
        this.bytes = bytes;
        this.framed = framed;
    }

    synchronized void interrupt() {
        interruptWanted = true;
        if (worker != null) worker.interrupt();
    }

    @Override
    public void run() {
        synchronized (this) {
            worker = Thread.currentThread();
            if (interruptWanted) worker.interrupt();
        }
        try {
            result.complete(AnalyserNatives.analyse(handle, bytes, framed));
        } catch (RuntimeException | Error e) {
            result.completeExceptionally(e);
        } finally {
            synchronized (this) {
                worker = null;
            }
            // The caller's interrupt is not the next run's.
            Thread.interrupted();
        }
    }
}
