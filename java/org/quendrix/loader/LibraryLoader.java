package org.quendrix.loader;

import java.util.ArrayList;
import java.util.List;

/**
 * The loader's one way in, for org.quendrix.NativeLoader: each way to the
 * library in its order (LoadCandidates), until one loads it. Not part of
 * the library's API: the module does not export this package.
 */
public final class LibraryLoader {
    private LibraryLoader() {}

    /**
     * Loads the library by the first way that works.
     *
     * @throws UnsatisfiedLinkError when none does, naming each attempt, why it failed and its fix
     */
    public static void loadFirstThatWorks() {
        List<LoadFailure> failures = new ArrayList<>();
        try {
            for (LoadCandidate candidate : LoadCandidates.candidates()) {
                LoadFailure failure = candidate.attempt();
                if (failure == null) return;
                failures.add(failure);
                if (candidate.last) break;
            }
        } catch (IllegalCallerException denied) {
            failures.add(new LoadFailure("loading native code", denied.getMessage(), LoadCandidates.nativeAccessFix()));
        }
        StringBuilder causes = new StringBuilder();
        for (LoadFailure failure : failures) causes.append('\n').append(failure);
        String platform = LoadCandidates.detectedPlatform();
        throw new UnsatisfiedLinkError("Quendrix: no native library could be loaded (platform "
                + (platform == null ? "unknown" : platform) + ", os.name " + System.getProperty("os.name")
                + ", os.arch " + System.getProperty("os.arch") + ", Java " + System.getProperty("java.version")
                + "):" + causes);
    }
}
