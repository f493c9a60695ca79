package org.quendrix;

import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.TimeUnit;

/**
 * The thread that reads the console files of one Analyser's runs in
 * progress that hand their console on as lines, a few times a second; gone
 * a minute after the last, or once the analyser is closed and has none.
 * Each analyser has its own, so that a consumer that waits holds up no
 * other analyser's console.
 */
final class ConsoleReader implements Runnable {
    private static final long PAUSE_MILLIS = 20;
    private static final long IDLE_NANOS = TimeUnit.SECONDS.toNanos(60);
    private final Set<ConsoleTap> taps = ConcurrentHashMap.newKeySet();
    private boolean running;
    private volatile boolean closed;

    void add(ConsoleTap tap) {
        taps.add(tap);
        synchronized (this) {
            if (running) return;
            running = true;
        }
        Daemons.thread("quendrix-console", this).start();
    }

    void remove(ConsoleTap tap) {
        taps.remove(tap);
    }

    /** The analyser is closed: the thread goes once it has no runs to read. */
    void close() {
        closed = true;
    }

    @Override
    public void run() {
        long idleSince = System.nanoTime();
        for (;;) {
            for (ConsoleTap tap : taps) tap.poll();
            if (!taps.isEmpty()) {
                idleSince = System.nanoTime();
            } else if (closed || System.nanoTime() - idleSince > IDLE_NANOS) {
                synchronized (this) {
                    if (taps.isEmpty()) {
                        running = false;
                        return;
                    }
                }
            }
            try {
                Thread.sleep(PAUSE_MILLIS);
            } catch (InterruptedException e) {
                // only the JVM's end interrupts it
                return;
            }
        }
    }
}
