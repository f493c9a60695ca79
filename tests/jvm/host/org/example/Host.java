package org.example;

import org.quendrix.Quendrix;

/** A host in a named package of its own, with nothing but the one jar to go on. */
public final class Host {
    private Host() {}

    public static void main(String[] args) {
        Quendrix.initAnalysis();
        if (Quendrix.makeAnalysis(String.join(" ", args)) != 1) {
            System.err.println("host: the analysis did not run");
            System.exit(1);
        }
        for (String line; (line = Quendrix.getAnalysisResult()) != null; ) System.out.print(line);
        System.out.println("exit status " + Quendrix.getAnalysisExitStatus());
    }
}
