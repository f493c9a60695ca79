package org.quendrix.loader;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.file.Path;

/**
 * One way to load the library, and its attempt: a library file to load,
 * System.loadLibrary, the jar's library through a cache folder, or an
 * attempt that cannot be made.
 */
final class LoadCandidate {
    enum Way {
        /** Cannot be made: why says why. */
        REFUSED,
        LOAD_FILE,
        LOAD_FROM_LIBRARY_PATH,
        EXTRACT_AND_LOAD,
    }

    final String what;
    final Way way;
    /** The file to load, or the cache folder to extract into. */
    final Path path;
    /** Why it cannot be made (REFUSED). */
    final String why;
    /** The fix of a failed attempt. */
    final String fix;
    final LibraryCache.JarLibrary library;
    final boolean windows;
    /** No further candidate is tried after this one. */
    final boolean last;

    private LoadCandidate(String what, Way way, Path path, String why, String fix, LibraryCache.JarLibrary library,
            boolean windows, boolean last) {
        this.what = what;
        this.way = way;
        this.path = path;
        this.why = why;
        this.fix = fix;
        this.library = library;
        this.windows = windows;
        this.last = last;
    }

    /** An attempt that cannot be made, for the reason given. */
    static LoadCandidate refused(String what, String why, String fix, boolean last) {
        return new LoadCandidate(what, Way.REFUSED, null, why, fix, null, false, last);
    }

    /** System.load of file, and nothing after it. */
    static LoadCandidate file(String what, Path file, String fix) {
        return new LoadCandidate(what, Way.LOAD_FILE, file, null, fix, null, false, true);
    }

    /** System.loadLibrary, and nothing after it. */
    static LoadCandidate libraryPath(String what, String fix) {
        return new LoadCandidate(what, Way.LOAD_FROM_LIBRARY_PATH, null, null, fix, null, false, true);
    }

    /** The jar's library, extracted into folder and loaded from there. */
    static LoadCandidate extraction(String what, Path folder, String fix, LibraryCache.JarLibrary library,
            boolean windows, boolean last) {
        return new LoadCandidate(what, Way.EXTRACT_AND_LOAD, folder, null, fix, library, windows, last);
    }

    /** Makes the attempt: null when the library loaded, else why not. */
    LoadFailure attempt() {
        String failed;
        if (way == Way.LOAD_FILE) {
            failed = ClassLoaderCopies.load(path);
        } else if (way == Way.LOAD_FROM_LIBRARY_PATH) {
            try {
                System.loadLibrary("Quendrix");
                failed = null;
            } catch (UnsatisfiedLinkError e) {
                failed = e.getMessage();
            }
        } else if (way == Way.EXTRACT_AND_LOAD) {
            Path file;
            try {
                file = LibraryCache.extracted(path, library, windows);
            } catch (IOException | UncheckedIOException | SecurityException e) {
                return new LoadFailure(what, "extracting: ".concat(LoadFailure.reasonOf(e)),
                        "name a private folder of your own with -Dquendrix.tmpdir=FOLDER");
            }
            failed = ClassLoaderCopies.load(file);
        } else {
            failed = why;
        }
        return failed == null ? null : new LoadFailure(what, failed, fix);
    }
}
