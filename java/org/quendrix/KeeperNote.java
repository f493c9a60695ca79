package org.quendrix;

import java.util.concurrent.atomic.AtomicBoolean;

/**
 * Says once, through {@link System.Logger} ({@code org.quendrix}), where the
 * library's keeper cannot start the analysers, why, and what the JVM's own
 * starts then cannot do.
 */
final class KeeperNote {
    private static final AtomicBoolean TOLD = new AtomicBoolean();

    private KeeperNote() {}

    /** Asks the library (which starts its keeper if need be) the first time; later calls do nothing. */
    static void tellOnce() {
        if (TOLD.get() || !TOLD.compareAndSet(false, true)) return;
        byte[] why = AnalyserNatives.keeperAbsence();
        if (why == null) return;
        System.getLogger("org.quendrix").log(System.Logger.Level.WARNING, "The library's keeper cannot start ("
                + new String(why, AnalyserNatives.NAMES) + "): the JVM starts the analysers itself, a stop ends"
                + " an analyser's process group but not what left it, and nothing ends them if the JVM is killed");
    }
}
