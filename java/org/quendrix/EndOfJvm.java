package org.quendrix;

import java.util.ArrayList;
import java.util.List;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.TimeUnit;

/** Registers the JVM's orderly end (SIGTERM, SIGINT, System.exit, the end of main) once. */
final class EndOfJvm {
    /** How long the JVM's end waits for runs that do not let go at once (a consumer that does not return). */
    private static final long END_WAIT_NANOS = TimeUnit.SECONDS.toNanos(1);

    /** The native states not yet freed, which the JVM's orderly end stops and frees. */
    private static final Set<NativeState> LIVE = ConcurrentHashMap.newKeySet();

    static {
        try {
            Runtime.getRuntime().addShutdownHook(new Thread(EndOfJvm::endAll, "quendrix-end"));
        } catch (IllegalStateException ending) {
            // the JVM ends already: the states made now are freed by nobody
        }
    }

    static void register(NativeState state) {
        LIVE.add(state);
    }

    /** A state freed: the JVM's end leaves it. */
    static void unregister(NativeState state) {
        LIVE.remove(state);
    }

    /**
     * Stops every run in progress at once, then frees each state (which
     * removes its work files and its private folder). A run that does
     * not let go within the bound (its thread in a consumer) keeps its
     * state, but its analyser is stopped and its private folder removed.
     */
    static void endAll() {
        List<NativeState> states = new ArrayList<>(LIVE);
        for (NativeState state : states) {
            state.closed = true;
            state.stop();
        }
        long deadline = System.nanoTime() + END_WAIT_NANOS;
        for (NativeState state : states) {
            boolean unheld = false;
            try {
                unheld = state.awaitUnheld(Math.max(0, deadline - System.nanoTime()));
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            if (!unheld || !state.freeIfUnheld()) {
                if (state.privateFolder != null) PrivateFolder.remove(state.privateFolder);
            }
        }
    }
}
