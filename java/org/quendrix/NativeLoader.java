package org.quendrix;

import org.quendrix.loader.LibraryLoader;

/**
 * Finds and loads the Quendrix native library for this platform, once per
 * class loader. In this order:
 * <ol>
 * <li>{@code -Dquendrix.library=FILE}: that file, and nothing else;</li>
 * <li>{@code -Dquendrix.useSystemLibrary=true}: {@code System.loadLibrary("Quendrix")},
 * and nothing else;</li>
 * <li>the jar's own library for this platform, extracted into a cache folder
 * of the user's: {@code -Dquendrix.tmpdir} when it is given (and then only
 * that), else the user's cache ({@code $XDG_CACHE_HOME/quendrix} or
 * {@code ~/.cache/quendrix} on Linux, {@code %LOCALAPPDATA%\quendrix} on
 * Windows), then {@code java.io.tmpdir/quendrix-<user>}.</li>
 * </ol>
 * A host class of one's own in the default package that declares the native
 * methods can load the library with {@code static { org.quendrix.NativeLoader.load(); }}
 * when it is loaded by the same class loader as this jar.
 */
public final class NativeLoader {
    private NativeLoader() {}

    private static boolean loaded;

    /**
     * Loads the library for this class loader, if it is not loaded yet.
     *
     * @throws UnsatisfiedLinkError when no way works: its message names the
     *         platform as detected, every attempt and why it failed, and the
     *         fix for each cause
     */
    public static synchronized void load() {
        if (loaded) return;
        LibraryLoader.loadFirstThatWorks();
        loaded = true;
    }
}
