package org.example.jmh;

import java.io.IOException;
import java.nio.charset.Charset;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.openjdk.jmh.annotations.Benchmark;
import org.openjdk.jmh.annotations.BenchmarkMode;
import org.openjdk.jmh.annotations.Fork;
import org.openjdk.jmh.annotations.Level;
import org.openjdk.jmh.annotations.Measurement;
import org.openjdk.jmh.annotations.Mode;
import org.openjdk.jmh.annotations.OperationsPerInvocation;
import org.openjdk.jmh.annotations.OutputTimeUnit;
import org.openjdk.jmh.annotations.Param;
import org.openjdk.jmh.annotations.Scope;
import org.openjdk.jmh.annotations.Setup;
import org.openjdk.jmh.annotations.State;
import org.openjdk.jmh.annotations.TearDown;
import org.openjdk.jmh.annotations.Warmup;
import org.openjdk.jmh.infra.Blackhole;
import org.quendrix.Analyser;

/**
 * The Java side of a run through an Analyser, with an analyser that only
 * copies its input to its output (the tests' fixture analyser in its copy
 * mode, named by the system property quendrix.copyAnalyser):
 * a short text's whole cycle, the cost per output line handed to a
 * consumer, and a text's way through the charset (encoded into the input
 * file, the output decoded and split into lines) beside the JDK's own
 * encode, decode and split of the same text.
 */
@BenchmarkMode(Mode.AverageTime)
@Warmup(iterations = 3, time = 1)
@Measurement(iterations = 5, time = 1)
@Fork(1)
public class AnalyserBench {
    static final String TEXT = "The quick brown fox jumps over the lazy dog, twice over.";
    static final int LINES = 20_000;

    /** A line of 63 characters and its line end; Latin-1 letters, so that every charset here takes it. */
    static String lines(int count) {
        StringBuilder text = new StringBuilder();
        for (int i = 0; i < count; i++) {
            text.append("line ").append(100_000 + i).append(" The quick brown fox jumps over the lazy dög, ü ß\n");
        }
        return text.toString();
    }

    @State(Scope.Benchmark)
    public static class Instance {
        @Param({"ISO-8859-1", "UTF-8", "UTF-16"})
        public String charset;

        Analyser analyser;
        String many;
        Charset chosen;

        @Setup(Level.Trial)
        public void build() throws IOException {
            String copy = System.getProperty("quendrix.copyAnalyser");
            if (copy == null) throw new IllegalStateException("-Dquendrix.copyAnalyser names the tests' fixture analyser");
            chosen = Charset.forName(charset);
            analyser = Analyser.builder().charset(chosen)
                    .commandLine(copy + " copy -i in.txt -o out.txt -e err.txt").build();
            many = lines(LINES);
        }

        @TearDown(Level.Trial)
        public void close() {
            analyser.close();
        }
    }

    @Benchmark
    @OutputTimeUnit(TimeUnit.MICROSECONDS)
    public List<String> cycle(Instance instance) throws IOException {
        return instance.analyser.analyse(TEXT).lines();
    }

    /** Each line of a 20,000-line text through the consumer: ns per line, the analyser's start shared. */
    @Benchmark
    @OutputTimeUnit(TimeUnit.NANOSECONDS)
    @OperationsPerInvocation(LINES)
    public void perLine(Instance instance, Blackhole sink) throws IOException {
        instance.analyser.analyse(instance.many, sink::consume);
    }

    /** The JDK's own encode, decode and split of the same text: the floor of the charset's share of perLine. */
    @Benchmark
    @OutputTimeUnit(TimeUnit.NANOSECONDS)
    @OperationsPerInvocation(LINES)
    public List<String> perLineJdkCodec(Instance instance) {
        String decoded = new String(instance.many.getBytes(instance.chosen), instance.chosen);
        List<String> lines = new ArrayList<>(LINES);
        for (int start = 0, end; start < decoded.length(); start = end + 1) {
            end = decoded.indexOf('\n', start);
            lines.add(decoded.substring(start, end));
        }
        return lines;
    }
}
