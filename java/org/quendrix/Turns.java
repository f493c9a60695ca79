package org.quendrix;

import java.util.ArrayDeque;
import java.util.concurrent.locks.LockSupport;
import java.util.concurrent.locks.ReentrantLock;
import java.util.function.Consumer;

/**
 * The turns of one Analyser, as many as its runs at once, in one queue for
 * its synchronous and asynchronous runs alike: a turn given back goes to
 * the run that asked first, never to one that asks later. A synchronous
 * run waits parked (a virtual thread lets go of its carrier meanwhile); an
 * asynchronous one waits with no thread, its start run where its turn
 * comes.
 */
final class Turns {
    /** A run that waits: a parked thread's, or an asynchronous run's start. */
    private static final class Waiting {
        final Thread thread;
        final Runnable start;
        /** Set, under the lock, as the turn becomes its own. */
        volatile boolean granted;

        Waiting(Thread thread, Runnable start) {
            this.thread = thread;
            this.start = start;
        }
    }

    /** Held only to look at or change the queue, never while a run waits or starts. */
    private final ReentrantLock lock = new ReentrantLock();
    private final ArrayDeque<Waiting> queue = new ArrayDeque<>();
    private int free;

    Turns(int count) {
        free = count;
    }

    /**
     * Takes a turn for the calling thread, parked until it comes. An
     * interrupt meanwhile gives up the place (or passes on a turn that came
     * with it) and is thrown, the interrupt status cleared.
     */
    void take() throws InterruptedException {
        if (Thread.interrupted()) throw new InterruptedException();
        Waiting waiting = new Waiting(Thread.currentThread(), null);
        if (takeOrQueue(waiting)) return;
        while (!waiting.granted) {
            LockSupport.park(this);
            if (Thread.interrupted()) {
                boolean queued;
                lock.lock();
                try {
                    queued = queue.remove(waiting);
                } finally {
                    lock.unlock();
                }
                if (!queued) give();
                throw new InterruptedException();
            }
        }
    }

    /**
     * Has start run once a turn is the asynchronous run's: here at once where
     * one is free and no run waits, else on the thread that gives it back.
     * A start takes its time elsewhere (it hands the run to a thread of its
     * own) and gives the turn back itself should it fail. Before the run
     * asks, withdrawal gets what gives up its place while it waits, so that
     * a run given up holds nothing in the queue (and does nothing once its
     * turn has come: its start then sees that it was given up).
     */
    void queue(Runnable start, Consumer<Runnable> withdrawal) {
        Waiting waiting = new Waiting(null, start);
        withdrawal.accept(() -> withdraw(waiting));
        if (takeOrQueue(waiting)) start.run();
    }

    /** Takes waiting out of the queue, where it still waits. */
    private void withdraw(Waiting waiting) {
        lock.lock();
        try {
            queue.remove(waiting);
        } finally {
            lock.unlock();
        }
    }

    /** Takes a free turn where no run waits (true), else queues waiting. */
    private boolean takeOrQueue(Waiting waiting) {
        lock.lock();
        try {
            if (free > 0 && queue.isEmpty()) {
                free--;
                return true;
            }
            queue.add(waiting);
            return false;
        } finally {
            lock.unlock();
        }
    }

    /** Gives a turn back: to the first run that waits, else it is free. */
    void give() {
        Waiting next;
        lock.lock();
        try {
            next = queue.poll();
            if (next == null) {
                free++;
                return;
            }
            next.granted = true;
        } finally {
            lock.unlock();
        }
        if (next.thread != null) {
            LockSupport.unpark(next.thread);
        } else {
            next.start.run();
        }
    }
}
