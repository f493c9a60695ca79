package org.quendrix;

import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ScheduledFuture;
import java.util.concurrent.ScheduledThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;

/**
 * The one thread that waits for every run's analyser, where the system
 * tells a process's end through a descriptor: a run starts its analyser
 * and parks until this thread has seen its end, so that no thread (and
 * no carrier of a virtual thread) is held while an analyser runs. The
 * time limits are kept by one timer thread.
 */
final class Waiter implements Runnable {
    static final Waiter ONE = open();

    private final long handle;
    private final AtomicLong runs = new AtomicLong();
    /** The runs whose end is to come, by number: the word of their end, and their native state and its owner. */
    private final ConcurrentHashMap<Long, Pending> pending = new ConcurrentHashMap<>();

    private static final class Pending {
        final CompletableFuture<Void> end = new CompletableFuture<>();
        /** What owns the run's native state: the sweep asks through it, never of a freed state. */
        final NativeState owner;
        final long state;
        /** Set once its analyser runs: only then does the sweep ask after it. */
        volatile boolean started;

        Pending(NativeState owner, long state) {
            this.owner = owner;
            this.state = state;
        }
    }
    private final ScheduledThreadPoolExecutor limits = new ScheduledThreadPoolExecutor(1, task -> {
        Thread thread = new Thread(task, "quendrix-limits");
        thread.setDaemon(true);
        return thread;
    });

    private Waiter(long handle) {
        this.handle = handle;
        limits.setRemoveOnCancelPolicy(true);
        // Should the system's word of an end ever be lost, the end is
        // still found, within a tenth of a second.
        limits.scheduleWithFixedDelay(this::sweep, 100, 100, TimeUnit.MILLISECONDS);
    }

    private void sweep() {
        for (Map.Entry<Long, Pending> run : pending.entrySet()) {
            Pending waiting = run.getValue();
            if (waiting.started && waiting.owner.hasEnded(waiting.state) && pending.remove(run.getKey(), waiting)) {
                waiting.end.complete(null);
            }
        }
    }

    private static Waiter open() {
        if (Boolean.getBoolean("quendrix.threadPerRun")) return null;
        long handle = AnalyserNatives.waiterOpen();
        if (handle == 0) return null;
        Waiter waiter = new Waiter(handle);
        Thread thread = new Thread(waiter, "quendrix-waiter");
        thread.setDaemon(true);
        thread.start();
        return waiter;
    }

    @Override
    public void run() {
        long[] ended = new long[64];
        for (;;) {
            int count = AnalyserNatives.waiterWait(handle, ended);
            if (count < 0) {
                // A wait that fails (it should not): every run is told,
                // and its finish waits for its analyser's end itself.
                pending.values().forEach(waiting -> waiting.end.complete(null));
                try {
                    Thread.sleep(10);
                } catch (InterruptedException e) {
                    // the waiter is never interrupted; it goes on
                }
                continue;
            }
            for (int i = 0; i < count; i++) {
                Pending waiting = pending.remove(ended[i]);
                if (waiting != null) waiting.end.complete(null);
            }
        }
    }

    /** A run begun: its number, the word of its end, its time limit's task; or the reason it failed. */
    static final class Begun {
        final long run;
        final int reason;
        final CompletableFuture<Void> end;
        final ScheduledFuture<?> limit;

        Begun(long run, int reason, CompletableFuture<Void> end, ScheduledFuture<?> limit) {
            this.run = run;
            this.reason = reason;
            this.end = end;
            this.limit = limit;
        }
    }

    /**
     * Starts the analyser of a native state of owner's, which the caller
     * holds: a run whose end is to come, or one that failed.
     */
    Begun begin(NativeState owner, long state, byte[] bytes, boolean framed, int timeLimit) {
        long run = runs.incrementAndGet();
        Pending waiting = new Pending(owner, state);
        CompletableFuture<Void> end = waiting.end;
        pending.put(run, waiting);
        int begun = AnalyserNatives.begin(state, bytes, framed, handle, run);
        if (begun == 0) waiting.started = true;
        if (begun != 0) {
            pending.remove(run);
            return new Begun(run, -begun, null, null);
        }
        ScheduledFuture<?> limit = timeLimit <= 0 ? null
                : limits.schedule(() -> owner.endRun(state, run, false), timeLimit, TimeUnit.MILLISECONDS);
        return new Begun(run, 0, end, limit);
    }

    /** The result of a begun run, once its end has come: as AnalyserNatives.analyse gives it. */
    int finish(long state, Begun begun) {
        if (begun.limit != null) begun.limit.cancel(false);
        return AnalyserNatives.finish(state);
    }

    /** The run on a native state of owner's, waited for in Java: its result, as AnalyserNatives.analyse gives it. */
    int analyse(NativeState owner, long state, byte[] bytes, boolean framed, int timeLimit) {
        Begun begun = begin(owner, state, bytes, framed, timeLimit);
        if (begun.reason != 0) return begun.reason;
        boolean interrupted = false;
        try {
            for (;;) {
                try {
                    begun.end.get();
                    break;
                } catch (InterruptedException e) {
                    // Ended with all it started; its end still comes, at once.
                    interrupted = true;
                    AnalyserNatives.endRun(state, begun.run, true);
                } catch (ExecutionException e) {
                    break;
                }
            }
        } finally {
            if (interrupted) Thread.currentThread().interrupt();
        }
        return finish(state, begun);
    }
}
