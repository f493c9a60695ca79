package org.quendrix;

import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.TimeUnit;

/**
 * The one thread that reads the console files of every run in progress
 * that hands its console on as lines, a few times a second; gone a
 * minute after the last.
 */
final class ConsoleReader implements Runnable {
    static final ConsoleReader ONE = new ConsoleReader();
    private static final long PAUSE_MILLIS = 20;
    private static final long IDLE_NANOS = TimeUnit.SECONDS.toNanos(60);
    private final Set<ConsoleTap> taps = ConcurrentHashMap.newKeySet();
    private boolean running;

    void add(ConsoleTap tap) {
        taps.add(tap);
        synchronized (this) {
            if (running) return;
            running = true;
        }
        Thread thread = new Thread(this, "quendrix-console");
        thread.setDaemon(true);
        thread.start();
    }

    void remove(ConsoleTap tap) {
        taps.remove(tap);
    }

    @Override
    public void run() {
        long idleSince = System.nanoTime();
        for (;;) {
            for (ConsoleTap tap : taps) tap.poll();
            if (!taps.isEmpty()) {
                idleSince = System.nanoTime();
            } else if (System.nanoTime() - idleSince > IDLE_NANOS) {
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
