package org.quendrix;

import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.SynchronousQueue;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;

/**
 * The future of an asynchronous run. The library completes it through
 * settle and fail; whoever else completes it (complete,
 * completeExceptionally, orTimeout, completeOnTimeout, cancel, obtrude)
 * stops its run as an interrupt does: a run in progress has its
 * analyser ended and lets go of its turn, and one that waits for its
 * turn never starts. Its dependents are plain futures.
 */
final class RunFuture extends CompletableFuture<AnalysisResult> {
    /**
     * The threads that complete asynchronous runs' futures, and so run their
     * dependents: as many as are busy at once (a dependent that blocks holds
     * one, and the next delivery takes another), gone a minute after their
     * last.
     */
    private static final ExecutorService DELIVERIES = new ThreadPoolExecutor(0, Integer.MAX_VALUE, 60, TimeUnit.SECONDS,
            new SynchronousQueue<>(), Daemons.named("quendrix-delivery"));

    private Thread runner;
    /** What stops a run that no thread waits for, or gives up its place while it waits for its turn; or null. */
    private Runnable stop;

    /** Has a completion from outside run stop, at once if it came already. */
    void onCancel(Runnable stop) {
        boolean now;
        synchronized (this) {
            this.stop = stop;
            now = isDone();
        }
        if (now) stop.run();
    }

    interface Step<T> {
        T call() throws AnalysisException;
    }

    /**
     * Does step on the calling thread as the run's own, so that a
     * completion from outside meanwhile interrupts it; the interrupt
     * ends with it.
     */
    <T> T asRunner(Step<T> step) throws AnalysisException {
        synchronized (this) {
            if (isDone()) {
                throw new AnalysisException(AnalysisException.Reason.INTERRUPTED, "The run's future was done already");
            }
            runner = Thread.currentThread();
        }
        try {
            return step.call();
        } finally {
            synchronized (this) {
                runner = null;
            }
            // An interrupt meant for this run is not the next one's.
            Thread.interrupted();
        }
    }

    /** The run's own result. */
    void settle(AnalysisResult result) {
        super.complete(result);
    }

    /** The run's own failure. */
    void fail(Throwable failure) {
        super.completeExceptionally(failure);
    }

    /**
     * The run's own end, its turn given back already: completed on a
     * delivery thread, so that its dependents run on no thread that
     * other runs need, however long they take.
     */
    void deliver(AnalysisResult result, Throwable failure) {
        Runnable completion = () -> {
            if (failure != null) {
                fail(failure);
            } else {
                settle(result);
            }
        };
        try {
            DELIVERIES.execute(completion);
        } catch (RuntimeException | Error refused) {
            // No thread for it: here, then.
            completion.run();
        }
    }

    /** Stops the run, as its future is done from outside. */
    private void stopRun() {
        Runnable stopping;
        synchronized (this) {
            if (runner != null) runner.interrupt();
            stopping = stop;
        }
        if (stopping != null) stopping.run();
    }

    @Override
    public boolean complete(AnalysisResult value) {
        boolean done = super.complete(value);
        if (done) stopRun();
        return done;
    }

    @Override
    public boolean completeExceptionally(Throwable failure) {
        boolean done = super.completeExceptionally(failure);
        if (done) stopRun();
        return done;
    }

    @Override
    public boolean cancel(boolean mayInterruptIfRunning) {
        boolean cancelled = super.cancel(mayInterruptIfRunning);
        if (cancelled) stopRun();
        return cancelled;
    }

    @Override
    public void obtrudeValue(AnalysisResult value) {
        super.obtrudeValue(value);
        stopRun();
    }

    @Override
    public void obtrudeException(Throwable failure) {
        super.obtrudeException(failure);
        stopRun();
    }
}
