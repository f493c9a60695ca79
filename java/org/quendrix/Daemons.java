package org.quendrix;

import java.util.concurrent.ThreadFactory;

/** The library's threads: daemons, so that none keeps the JVM from its end, each named for its work. */
final class Daemons {
    private Daemons() {}

    /** A daemon thread named name that runs task, not yet started. */
    static Thread thread(String name, Runnable task) {
        Thread thread = new Thread(task, name);
        thread.setDaemon(true);
        return thread;
    }

    /** Makes such threads, each named name, for a pool. */
    static ThreadFactory named(String name) {
        return task -> thread(name, task);
    }
}
