package org.quendrix;

import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.ScheduledFuture;
import java.util.concurrent.ScheduledThreadPoolExecutor;
import java.util.concurrent.SynchronousQueue;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;

/**
 * The one protocol of every run (begin, the wait for its analyser's end,
 * finish) and where the wait is made. A platform thread waits in the
 * native call (the fastest: a wake-up through another thread costs some
 * 10 per cent of a short cycle). A virtual thread, and an asynchronous
 * run, let go of their thread while the analyser runs: where the system
 * tells a process's end through a descriptor, one thread of the library's
 * waits for every such run's end; elsewhere (or with
 * -Dquendrix.threadPerRun=true) a platform thread of the library's makes
 * the native wait for each. The time limits are kept by one timer thread,
 * for every run alike.
 */
final class Waiter implements Runnable {
    static final Waiter ONE = open();

    /** The system's waiter, or 0 where there is none. */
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
    private final ScheduledThreadPoolExecutor limits = new ScheduledThreadPoolExecutor(1,
            Daemons.named("quendrix-limits"));

    private Waiter(long handle) {
        this.handle = handle;
        limits.setRemoveOnCancelPolicy(true);
        // Should the system's word of an end ever be lost, the end is
        // still found, within a tenth of a second.
        if (handle != 0) limits.scheduleWithFixedDelay(this::sweep, 100, 100, TimeUnit.MILLISECONDS);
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
        KeeperNote.tellOnce();
        long handle = Boolean.getBoolean("quendrix.threadPerRun") ? 0 : AnalyserNatives.waiterOpen();
        Waiter waiter = new Waiter(handle);
        if (handle != 0) Daemons.thread("quendrix-waiter", waiter).start();
        return waiter;
    }

    /** The platform threads that wait for runs where there is no system's waiter: gone a minute after their last. */
    private static final ExecutorService WAITS = new ThreadPoolExecutor(0, Integer.MAX_VALUE, 60, TimeUnit.SECONDS,
            new SynchronousQueue<>(), Daemons.named("quendrix-wait"));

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
     * holds: a run whose end is to come, or one that failed. Where the
     * caller waits itself (callerWaits, AnalyserNatives.await), the run has
     * no word of its end; else its end comes to Begun.end.
     */
    Begun begin(NativeState owner, long state, byte[] bytes, boolean wholeFile, int timeLimit, boolean callerWaits) {
        long run = runs.incrementAndGet();
        boolean told = handle != 0 && !callerWaits;
        Pending waiting = told ? new Pending(owner, state) : null;
        if (told) pending.put(run, waiting);
        int begun = AnalyserNatives.begin(state, bytes, wholeFile, told ? handle : 0, run);
        if (begun != 0) {
            if (told) pending.remove(run);
            return new Begun(run, begun, null, null);
        }
        CompletableFuture<Void> end = null;
        if (told) {
            waiting.started = true;
            end = waiting.end;
        } else if (!callerWaits) {
            CompletableFuture<Void> ended = new CompletableFuture<>();
            end = ended;
            try {
                WAITS.execute(() -> {
                    try {
                        AnalyserNatives.await(state, run);
                    } finally {
                        ended.complete(null);
                    }
                });
            } catch (RuntimeException | Error e) {
                // No thread to wait: the run is ended, and its end waited for here.
                AnalyserNatives.endRun(state, run, true);
                AnalyserNatives.await(state, run);
                ended.complete(null);
            }
        }
        ScheduledFuture<?> limit = timeLimit <= 0 ? null
                : limits.schedule(() -> owner.endRun(state, run, false), timeLimit, TimeUnit.MILLISECONDS);
        return new Begun(run, 0, end, limit);
    }

    /** The result of a begun run, once its end has come: 0, or the code of its reason. */
    int finish(long state, Begun begun) {
        if (begun.limit != null) begun.limit.cancel(false);
        return AnalyserNatives.finish(state);
    }

    /**
     * The whole run on a native state of owner's, which the caller holds:
     * its result, 0 or the code of its reason. A platform thread waits in
     * the native call, whose look at its interrupt ends the run; a virtual
     * thread parks until the run's end, an interrupt ending the run.
     */
    int analyse(NativeState owner, long state, byte[] bytes, boolean wholeFile, int timeLimit) {
        boolean platform = !isVirtual(Thread.currentThread());
        Begun begun = begin(owner, state, bytes, wholeFile, timeLimit, platform);
        if (begun.reason != 0) return begun.reason;
        if (platform) {
            AnalyserNatives.await(state, begun.run);
            return finish(state, begun);
        }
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

    /** Whether thread is a virtual thread (JDK 21 and later); looked up once, JDK 11 has no such thread. */
    private static boolean isVirtual(Thread thread) {
        if (IS_VIRTUAL == null) return false;
        try {
            return (boolean) IS_VIRTUAL.invokeExact(thread);
        } catch (Throwable e) {
            return false;
        }
    }

    private static final MethodHandle IS_VIRTUAL = isVirtualHandle();

    private static MethodHandle isVirtualHandle() {
        try {
            return MethodHandles.publicLookup().findVirtual(Thread.class, "isVirtual",
                    MethodType.methodType(boolean.class));
        } catch (NoSuchMethodException | IllegalAccessException e) {
            return null;
        }
    }
}
