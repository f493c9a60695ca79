package org.quendrix;

import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.Charset;
import java.nio.charset.CharsetDecoder;
import java.nio.charset.CoderResult;
import java.nio.charset.CodingErrorAction;
import java.time.Duration;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.IdentityHashMap;
import java.util.Iterator;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.ScheduledFuture;
import java.util.concurrent.ScheduledThreadPoolExecutor;
import java.util.concurrent.SynchronousQueue;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;
import java.util.function.BiConsumer;
import java.util.function.Consumer;

/**
 * The kept processes of one Analyser, one per group of inFlight slots: a
 * run that holds a slot of the group sends its text to the group's process
 * and takes its answer from the process's output, framed by the instance's
 * {@link Kept}. One thread at a time drives a process (writes the texts in
 * flight, in order, while it reads their answers, never blocking on
 * either): the thread of a synchronous text in flight, which hands the
 * driving on once its own text is answered, or, for asynchronous texts, one
 * thread of the library's for as long as any is in flight, which completes
 * each as its answer comes. An idle process holds no thread.
 */
final class KeptRuns {
    /** Milliseconds between two looks at an interrupt, a close() and a time limit while a process is awaited. */
    private static final int LOOK_MILLISECONDS = 10;
    /** How long a process whose output has ended is given to end before it is ended. */
    private static final long END_GRACE_NANOS = TimeUnit.SECONDS.toNanos(1);

    /** The run numbers of kept processes under their states' watches, apart from those of the Waiter's runs. */
    private static final AtomicLong RUNS = new AtomicLong(1L << 48);

    /** The one timer of every instance's idle ends. */
    private static final ScheduledThreadPoolExecutor IDLE_ENDS = idleEnds();

    /** The threads that drive asynchronous kept runs: one per text in progress, gone a minute after their last. */
    static final ExecutorService DRIVERS = new ThreadPoolExecutor(0, Integer.MAX_VALUE, 60, TimeUnit.SECONDS,
            new SynchronousQueue<>(), Daemons.named("quendrix-kept"));

    private static ScheduledThreadPoolExecutor idleEnds() {
        ScheduledThreadPoolExecutor timer = new ScheduledThreadPoolExecutor(1, Daemons.named("quendrix-kept-idle"));
        timer.setRemoveOnCancelPolicy(true);
        return timer;
    }

    private final Kept kept;
    private final NativeState state;
    private final Charset charset;
    /** The answers' charset. */
    private final Charset outputCharset;
    private final CodingErrorAction malformed;
    private final String commandLine;
    private final TextEncoder encoder;
    private final int timeLimit;
    private final Consumer<? super String> errorLines;
    private final Process[] processes;
    private final Map<Slot, Process> bySlot = new IdentityHashMap<>();

    KeptRuns(Kept kept, NativeState state, Charset charset, boolean defaultCharset, Charset outputCharset,
            CodingErrorAction malformed, String commandLine, int timeLimit, Consumer<? super String> errorLines) {
        this.kept = kept;
        this.state = state;
        this.charset = charset;
        this.outputCharset = outputCharset;
        this.malformed = malformed;
        this.commandLine = commandLine;
        this.timeLimit = timeLimit;
        this.errorLines = errorLines;
        encoder = new TextEncoder(charset, defaultCharset, false, true);
        processes = new Process[state.slots.length / kept.inFlight];
        for (int i = 0; i < processes.length; i++) processes[i] = new Process(state.slots[i * kept.inFlight].handle);
        for (int i = 0; i < state.slots.length; i++) bySlot.put(state.slots[i], processes[i / kept.inFlight]);
    }

    /** A text as it is sent: its bytes, and how many answers end it. */
    static final class Text {
        final byte[] bytes;
        final int answers;

        Text(byte[] bytes, int answers) {
            this.bytes = bytes;
            this.answers = answers;
        }
    }

    /**
     * The text as the process reads it: its lines, each with the prefix
     * before it and a line end after it, or the text and a NUL.
     */
    Text prepare(String text, TextEncoder.Stop stop) throws AnalysisException {
        if (kept.nulEnd) {
            int nul = text.indexOf('\0');
            if (nul >= 0) {
                throw new IllegalArgumentException("The text holds a NUL character at index " + nul
                        + ", which ends a text for a kept analyser with nulEnd(); nothing was sent");
            }
            return new Text(encoder.encode(text + "\0", stop), 1);
        }
        StringBuilder lines = new StringBuilder(text.length() + 16);
        int count = 0;
        int from = 0;
        do {
            int end = text.indexOf('\n', from);
            int to = end < 0 ? text.length() : end;
            lines.append(kept.linePrefix).append(text, from, to).append('\n');
            count++;
            from = to + 1;
        } while (from < text.length());
        return new Text(encoder.encode(lines.toString(), stop), count);
    }

    /** One text in flight in a process. */
    private static final class InFlight {
        final Text text;
        final Consumer<? super String> eachLine;
        /** Lines read for it while another thread drove, handed on by its own thread. */
        final List<String> buffered = new ArrayList<>();
        /** The thread that waits for it, or null for an asynchronous text. */
        final Thread owner;
        /** An asynchronous text's completion, run once, outside the process's monitor; else null. */
        final BiConsumer<AnalysisResult, Throwable> onDone;
        final long start = System.nanoTime();
        /** Guarded by the process, but for the driver's own use of written and answered. */
        int written;
        int answered;
        /** Its writing began on the process (set under the monitor before its first byte). */
        boolean begun;
        /** When its answer was first awaited (it came to the head), 0 before. */
        long awaitedSince;
        boolean done;
        /** Its thread has gone (interrupted, cancelled): its answer is dropped. */
        boolean abandoned;
        String errorText = "";
        Throwable failure;

        InFlight(Text text, Consumer<? super String> eachLine, Thread owner,
                BiConsumer<AnalysisResult, Throwable> onDone) {
            this.text = text;
            this.eachLine = eachLine;
            this.owner = owner;
            this.onDone = onDone;
        }
    }

    /** A group's process and its texts in flight; its monitor guards what its threads share. */
    private final class Process {
        final long slot;
        /** The native process, 0 for none. */
        volatile long handle;
        /** The first lines of the process still to skip. */
        int skip;
        /** Texts whose writing began on this process, and texts answered by it. */
        long sent;
        long answeredTexts;
        /** The texts in flight, in order; the head is answered first. */
        final ArrayDeque<InFlight> queue = new ArrayDeque<>();
        boolean driving;
        /** Asynchronous texts done whose completion is still to run. */
        final List<InFlight> completed = new ArrayList<>();
        ScheduledFuture<?> idle;
        /** The process is to be ended and the texts in flight sent to a new one. */
        boolean broken;
        boolean freed;
        // The driver's own, for the output's decoding and lines.
        byte[] chunk;
        CharsetDecoder decoder;
        ByteBuffer in;
        CharBuffer out;
        final StringBuilder line = new StringBuilder();

        Process(long slot) {
            this.slot = slot;
        }
    }

    /**
     * Runs text on the process of slot's group, which the caller holds: the
     * answer's lines through eachLine, in order, or, where that is null,
     * kept in the result.
     */
    AnalysisResult analyse(Slot slot, Text text, Consumer<? super String> eachLine) throws AnalysisException {
        List<String> keptLines = eachLine == null ? new ArrayList<>() : null;
        if (eachLine == null) eachLine = keptLines::add;
        Process process = bySlot.get(slot);
        InFlight own = new InFlight(text, eachLine, Thread.currentThread(), null);
        synchronized (process) {
            if (process.idle != null) {
                process.idle.cancel(false);
                process.idle = null;
            }
            if (state.closed || process.freed) throw closedFailure();
            process.queue.add(own);
        }
        try {
            serve(process, own);
        } finally {
            afterText(process);
        }
        if (own.failure instanceof AnalysisException) throw (AnalysisException) own.failure;
        if (own.failure instanceof RuntimeException) throw (RuntimeException) own.failure;
        if (own.failure instanceof Error) throw (Error) own.failure;
        for (String line : own.buffered) eachLine.accept(line);
        return result(keptLines, own);
    }

    /**
     * A text's result: its lines (none where a consumer had them), whose
     * bytes are the lines in the answers' charset, each with a line end.
     */
    private AnalysisResult result(List<String> lines, InFlight text) {
        KeptOutput output = KeptOutput.NONE;
        if (lines != null) {
            StringBuilder whole = new StringBuilder();
            for (String line : lines) whole.append(line).append('\n');
            output = new KeptOutput(whole.toString().getBytes(outputCharset), lines);
        }
        return new AnalysisResult(output, true, 0, 0, text.errorText, Duration.ofNanos(System.nanoTime() - text.start));
    }

    /** Waits for own's answer, driving the process whenever no other thread does. */
    private void serve(Process process, InFlight own) throws AnalysisException {
        for (;;) {
            synchronized (process) {
                while (!own.done && process.driving) {
                    try {
                        process.wait();
                    } catch (InterruptedException e) {
                        abandon(process, own);
                        Thread.currentThread().interrupt();
                        throw interruptedFailure();
                    }
                }
                if (own.done) return;
                process.driving = true;
            }
            try {
                drive(process, own);
            } finally {
                stepDown(process);
            }
            if (own.done) return;
        }
    }

    /**
     * Runs text on the process of slot's group, which an asynchronous run
     * holds, without holding the calling thread: onDone gets its result or
     * failure once, on a thread that holds no lock of the process. A
     * completion of future from outside abandons it as an interrupt does.
     */
    void analyseAsync(Slot slot, Text text, RunFuture future, BiConsumer<AnalysisResult, Throwable> onDone) {
        Process process = bySlot.get(slot);
        InFlight own = new InFlight(text, null, null, onDone);
        boolean drive;
        synchronized (process) {
            if (process.idle != null) {
                process.idle.cancel(false);
                process.idle = null;
            }
            if (state.closed || process.freed) {
                own.done = true;
                own.failure = closedFailure();
                process.completed.add(own);
                drive = false;
            } else {
                process.queue.add(own);
                drive = !process.driving;
                if (drive) process.driving = true;
            }
        }
        future.onCancel(() -> cancel(process, own));
        if (drive) {
            launchDriver(process);
        } else {
            runCompletedIfUndriven(process);
        }
    }

    /** An asynchronous text whose future was completed from outside: abandoned, and failed. */
    private void cancel(Process process, InFlight text) {
        synchronized (process) {
            if (text.done) return;
            abandon(process, text);
            text.failure = interruptedFailure();
            process.completed.add(text);
        }
        runCompletedIfUndriven(process);
    }

    /** Runs the completions that wait where no driver will. */
    private void runCompletedIfUndriven(Process process) {
        synchronized (process) {
            if (process.driving) return;
        }
        runCompleted(process);
    }

    /** Runs the completions of the asynchronous texts done: on the calling thread, outside the monitor. */
    private void runCompleted(Process process) {
        List<InFlight> done;
        synchronized (process) {
            if (process.completed.isEmpty()) return;
            done = new ArrayList<>(process.completed);
            process.completed.clear();
        }
        for (InFlight text : done) {
            AnalysisResult result = text.failure != null ? null : result(text.buffered, text);
            try {
                text.onDone.accept(result, text.failure);
            } catch (RuntimeException | Error e) {
                // The run's own completion does not throw; the driving goes on.
            }
        }
    }

    /** Has a thread of the library's drive the process for its asynchronous texts; the process is marked driven. */
    private void launchDriver(Process process) {
        try {
            DRIVERS.execute(() -> driveAsync(process));
        } catch (RuntimeException refused) {
            // No thread for it: here, then.
            driveAsync(process);
        }
    }

    /** Drives the process until no text is in flight. */
    private void driveAsync(Process process) {
        for (;;) {
            try {
                drive(process, null);
            } catch (RuntimeException | Error e) {
                synchronized (process) {
                    failAll(process, new AnalysisException(AnalysisException.Reason.START,
                            "The kept analyser's driving failed (" + e + "): \"" + commandLine + "\""));
                }
            }
            boolean again;
            synchronized (process) {
                again = !process.queue.isEmpty();
                if (!again) {
                    process.driving = false;
                    process.notifyAll();
                    idleLocked(process);
                }
            }
            runCompleted(process);
            if (!again) return;
        }
    }

    /**
     * A synchronous driver's end: the driving goes to a thread of the
     * library's where asynchronous texts are in flight, else to a waiting
     * thread.
     */
    private void stepDown(Process process) {
        boolean launch = false;
        synchronized (process) {
            process.driving = false;
            for (InFlight text : process.queue) {
                if (text.owner == null) {
                    launch = true;
                    break;
                }
            }
            if (launch) process.driving = true;
            process.notifyAll();
        }
        runCompletedIfUndriven(process);
        if (launch) launchDriver(process);
    }

    /**
     * Own's thread has gone while another drove: a text not written yet
     * leaves the queue, a later one is dropped as its answer comes, and the
     * text being answered ends the process (its state unknown), the texts
     * behind it going to a new one.
     */
    private void abandon(Process process, InFlight own) {
        if (own.done) return;
        own.done = true;
        own.abandoned = true;
        if (!own.begun) {
            process.queue.remove(own);
        } else if (process.queue.peekFirst() == own) {
            breakProcess(process);
        }
    }

    /** Marks the process for replacement and ends it, so that its driver wakes. Under its monitor. */
    private void breakProcess(Process process) {
        process.broken = true;
        if (process.handle != 0) KeptNatives.end(process.handle);
    }

    /** After own's text: the idle end or the end after so many texts, where nothing else is in flight. */
    private void afterText(Process process) {
        synchronized (process) {
            idleLocked(process);
        }
    }

    /** The same, under the monitor. */
    private void idleLocked(Process process) {
        if (process.driving || !process.queue.isEmpty() || process.handle == 0) return;
        if (kept.textsPerProcess > 0 && process.answeredTexts >= kept.textsPerProcess) {
            retire(process);
            return;
        }
        if (kept.idleEnd != null && process.idle == null) {
            process.idle = IDLE_ENDS.schedule(() -> idleEnd(process), kept.idleEnd.toMillis(), TimeUnit.MILLISECONDS);
        }
    }

    private void idleEnd(Process process) {
        synchronized (process) {
            process.idle = null;
            if (!process.driving && process.queue.isEmpty() && process.handle != 0) retire(process);
        }
    }

    /** Ends and frees the process's native one; the next text starts a new one. Under its monitor, or its driver's. */
    private void retire(Process process) {
        long handle = process.handle;
        process.handle = 0;
        process.broken = false;
        if (handle != 0 && !process.freed) KeptNatives.free(handle);
    }

    /** Frees every process: no run holds a slot, or nothing can reach the instance. */
    void freeAll() {
        for (Process process : processes) {
            synchronized (process) {
                if (process.idle != null) process.idle.cancel(false);
                retire(process);
                process.freed = true;
            }
        }
    }

    /**
     * Drives the process until own is done, or own's thread is to stop;
     * without own (an asynchronous driver), until no text is in flight.
     * The completions of asynchronous texts done meanwhile run on the way.
     */
    private void drive(Process process, InFlight own) {
        try {
            driveLoop(process, own);
        } finally {
            runCompleted(process);
        }
    }

    private void driveLoop(Process process, InFlight own) {
        for (;;) {
            if (!process.completed.isEmpty()) runCompleted(process);
            InFlight head;
            synchronized (process) {
                if (own != null && own.done) return;
                if (state.closed || process.freed) {
                    failAll(process, closedFailure());
                    return;
                }
                if (process.broken) replace(process);
                head = process.queue.peekFirst();
                if (head == null) return;
                if (head.awaitedSince == 0) head.awaitedSince = System.nanoTime();
            }
            try {
                if (process.handle == 0 && !start(process)) continue;
                if (!step(process, own, head)) continue;
            } catch (RuntimeException | Error thrown) {
                // A consumer of own's lines that threw: own fails with it, its answer cut.
                if (own == null) throw thrown;
                synchronized (process) {
                    if (!own.done) finish(process, own, thrown);
                    breakProcess(process);
                }
                return;
            }
        }
    }

    /** Sends the texts in flight to a new process: those whose answer had not begun, written anew. */
    private void replace(Process process) {
        retire(process);
        for (Iterator<InFlight> i = process.queue.iterator(); i.hasNext(); ) {
            InFlight text = i.next();
            if (text.abandoned) {
                i.remove();
                continue;
            }
            text.written = 0;
            text.begun = false;
            text.answered = 0;
            text.buffered.clear();
            text.awaitedSince = 0;
        }
    }

    /** Starts the process: whether it runs (else every text in flight failed). */
    private boolean start(Process process) {
        byte[][] message = new byte[1][];
        long handle = KeptNatives.start(process.slot, RUNS.incrementAndGet(), message);
        synchronized (process) {
            if (handle == 0) {
                failAll(process, state.closed ? closedFailure()
                        : new AnalysisException(AnalysisException.Reason.START, "The kept analyser cannot be started ("
                                + (message[0] == null ? "no memory" : new String(message[0], AnalyserNatives.NAMES))
                                + "): \"" + commandLine + "\""));
                return false;
            }
            process.handle = handle;
            process.skip = kept.skipFirstLines;
            process.sent = 0;
            process.answeredTexts = 0;
            if (process.chunk == null) process.chunk = new byte[64 * 1024];
            process.decoder = outputCharset.newDecoder().onMalformedInput(malformed).onUnmappableCharacter(malformed);
            process.in = ByteBuffer.allocate(2 * process.chunk.length);
            process.out = CharBuffer.allocate(process.chunk.length);
            process.line.setLength(0);
            if (process.freed || state.closed) {
                // A close() that came during the start found nothing to end.
                KeptNatives.free(handle);
                process.handle = 0;
                failAll(process, closedFailure());
                return false;
            }
        }
        return true;
    }

    /**
     * One step of the driving: what can be read is read and what can be
     * written is written; with neither, a wait of at most a look's length.
     * False where the process was found broken (or ended), and the next
     * step is to see to it.
     */
    private boolean step(Process process, InFlight own, InFlight head) {
        long handle = process.handle;
        if (timeLimit > 0 && System.nanoTime() - head.awaitedSince > TimeUnit.MILLISECONDS.toNanos(timeLimit)) {
            synchronized (process) {
                if (!head.done) {
                    finish(process, head, new AnalysisException(AnalysisException.Reason.TIME_LIMIT,
                            "The kept analyser gave no whole answer within the time limit of " + timeLimit
                                    + " ms, and was ended with all it started: \"" + commandLine + "\""));
                }
                breakProcess(process);
            }
            return false;
        }
        int got = KeptNatives.read(handle, process.chunk);
        if (got > 0) return decode(process, own, got, false);
        if (got < 0) return ended(process, own, head);
        InFlight writing = nextToWrite(process);
        boolean wrote = false;
        if (writing != null) {
            synchronized (process) {
                // Output that was there before the first text to be written, in part: nobody's.
                if (!writing.begun && writing == process.queue.peekFirst()
                        && (process.line.length() > 0 && process.skip == 0 || process.in.position() > 0)) {
                    breakProcess(process);
                    return false;
                }
                // Abandoned meanwhile before it began: it is not written.
                if (!process.queue.contains(writing)) return true;
                if (!writing.begun) {
                    writing.begun = true;
                    process.sent++;
                }
            }
            int count = KeptNatives.write(handle, writing.text.bytes, writing.written,
                    writing.text.bytes.length - writing.written);
            if (count < 0 && writing == head && writing.written == 0) {
                // It ended before it took a byte of the text (while idle, a
                // child of its own holding its output): the text goes to a new one.
                synchronized (process) {
                    writing.begun = false;
                    process.sent--;
                    process.broken = true;
                }
                return false;
            }
            if (count < 0) return ended(process, own, head);
            writing.written += count;
            wrote = count > 0;
        }
        // Written whole and nothing more to write: the answer is awaited at once.
        if (wrote && writing.written < writing.text.bytes.length) return true;
        if (wrote && nextToWrite(process) != null) return true;
        // Nothing to do now: a look at what stops the wait, then the wait.
        if (own != null && own.owner.isInterrupted()) {
            synchronized (process) {
                if (!own.done) {
                    abandonByDriver(process, own);
                }
            }
            return true;
        }
        if (state.closed) return true;
        int ready = KeptNatives.await(handle, nextToWrite(process) != null, LOOK_MILLISECONDS);
        if (ready > 0 && (ready & KeptNatives.ENDED) != 0 && (ready & KeptNatives.READABLE) == 0) {
            return ended(process, own, head);
        }
        return true;
    }

    /**
     * Own's thread was interrupted while it drove: own fails; a text not
     * written yet leaves the queue, one being answered ends the process (its
     * state unknown), and one written but not answered yet stays, its answer
     * to be dropped as it comes. Under the monitor.
     */
    private void abandonByDriver(Process process, InFlight own) {
        boolean wasHead = process.queue.peekFirst() == own;
        own.failure = interruptedFailure();
        own.done = true;
        process.notifyAll();
        if (!own.begun) {
            process.queue.remove(own);
            return;
        }
        own.abandoned = true;
        if (wasHead) breakProcess(process);
    }

    /** The first text in flight not yet written whole, where the process may take it. */
    private InFlight nextToWrite(Process process) {
        synchronized (process) {
            for (InFlight text : process.queue) {
                if (text.written < text.text.bytes.length) {
                    if (!text.begun && kept.textsPerProcess > 0 && process.sent >= kept.textsPerProcess) {
                        return null;
                    }
                    return text;
                }
            }
            return null;
        }
    }

    /**
     * Decodes got bytes of the chunk, and hands on each whole line: to the
     * head's answer, or, while skipping, to nobody. False where the process
     * broke.
     */
    private boolean decode(Process process, InFlight own, int got, boolean end) {
        ByteBuffer in = process.in;
        if (in.remaining() < got) {
            ByteBuffer larger = ByteBuffer.allocate(in.position() + got);
            in.flip();
            in = process.in = larger.put(in);
        }
        in.put(process.chunk, 0, got).flip();
        boolean going = true;
        for (;;) {
            CoderResult result = process.decoder.decode(in, process.out, end);
            going = lines(process, own) && going;
            if (result.isOverflow()) continue;
            if (result.isError()) {
                synchronized (process) {
                    InFlight head = process.queue.peekFirst();
                    if (head != null && !head.abandoned) {
                        finish(process, head, new AnalysisException(AnalysisException.Reason.OUTPUT,
                                "The kept analyser's answer holds bytes that " + outputCharset + " cannot decode, on line "
                                        + (head.answered + 1) + " of its answer: \"" + commandLine + "\"", -1,
                                process.handle == 0 ? "" : decodeErrors(KeptNatives.errors(process.handle))));
                    }
                    breakProcess(process);
                }
                in.clear();
                return false;
            }
            break;
        }
        in.compact();
        return going;
    }

    /** The decoded characters as lines; false where the process broke. */
    private boolean lines(Process process, InFlight own) {
        CharBuffer out = process.out;
        out.flip();
        StringBuilder line = process.line;
        boolean going = true;
        while (out.hasRemaining()) {
            char c = out.get();
            if (kept.nulEnd && c == '\0' && process.skip == 0) {
                going = answerEnds(process, own, true) && going;
                continue;
            }
            if (c != '\n') {
                line.append(c);
                continue;
            }
            int length = line.length();
            if (length > 0 && line.charAt(length - 1) == '\r') line.setLength(length - 1);
            going = wholeLine(process, own) && going;
        }
        out.clear();
        return going;
    }

    /** A whole line of the output in process.line. */
    private boolean wholeLine(Process process, InFlight own) {
        String text = process.line.toString();
        process.line.setLength(0);
        if (process.skip > 0) {
            process.skip--;
            return true;
        }
        InFlight head;
        synchronized (process) {
            head = process.queue.peekFirst();
            if (head == null || !head.begun || process.broken) {
                // A line that no text asked for.
                breakProcess(process);
                return false;
            }
        }
        if (!head.abandoned) {
            if (head == own) {
                flushBuffered(own);
                own.eachLine.accept(text);
            } else {
                head.buffered.add(text);
            }
        }
        if (!kept.nulEnd && text.equals(kept.endLine)) return answerEnds(process, own, false);
        return true;
    }

    private static void flushBuffered(InFlight own) {
        if (own.buffered.isEmpty()) return;
        for (String line : own.buffered) own.eachLine.accept(line);
        own.buffered.clear();
    }

    /** An answer's end: the NUL (its last line, if any, handed on first) or an end line. */
    private boolean answerEnds(Process process, InFlight own, boolean nul) {
        InFlight head;
        synchronized (process) {
            head = process.queue.peekFirst();
            if (head == null || !head.begun) {
                breakProcess(process);
                return false;
            }
        }
        if (nul && process.line.length() > 0) {
            String last = process.line.toString();
            process.line.setLength(0);
            if (!head.abandoned) {
                if (head == own) {
                    flushBuffered(own);
                    own.eachLine.accept(last);
                } else {
                    head.buffered.add(last);
                }
            }
        }
        if (++head.answered < head.text.answers) return true;
        synchronized (process) {
            process.answeredTexts++;
            head.errorText = decodeErrors(KeptNatives.errors(process.handle));
            if (head.abandoned) {
                process.queue.remove(head);
            } else {
                finish(process, head, null);
            }
            InFlight next = process.queue.peekFirst();
            if (next != null) next.awaitedSince = System.nanoTime();
            // Its texts done (no more were sent to it): the rest go to a new one.
            if (kept.textsPerProcess > 0 && process.answeredTexts >= kept.textsPerProcess) {
                if (process.queue.isEmpty()) {
                    retire(process);
                } else {
                    breakProcess(process);
                }
                return false;
            }
        }
        return true;
    }

    /**
     * The process's output ended (or the process did) before the head's
     * answer was whole: what is left is read, and then the head fails with
     * ENDED, its exit status and its error text; the texts behind it go to
     * a new process. False: the process is to be replaced.
     */
    private boolean ended(Process process, InFlight own, InFlight head) {
        long handle = process.handle;
        // What it wrote before its end is still answered.
        for (int got; (got = KeptNatives.read(handle, process.chunk)) > 0; ) {
            if (!decode(process, own, got, false)) return false;
        }
        synchronized (process) {
            if (process.broken || state.closed || process.freed) {
                breakProcess(process);
                return false;
            }
            // Answered by what it wrote before its end, or not sent to it at
            // all (it ended while idle): the texts go to a new one.
            if (process.queue.peekFirst() != head || !head.begun) {
                process.broken = true;
                return false;
            }
        }
        long deadline = System.nanoTime() + END_GRACE_NANOS;
        while (!KeptNatives.ended(handle) && System.nanoTime() < deadline) {
            // Its output may have ended with the process still there: a
            // short pause, then it is ended.
            java.util.concurrent.locks.LockSupport.parkNanos(TimeUnit.MILLISECONDS.toNanos(1));
        }
        // Ended by the library only where it has not ended by itself, so that its own exit status is known.
        if (!KeptNatives.ended(handle)) KeptNatives.end(handle);
        int status = KeptNatives.finish(handle);
        String errors = decodeErrors(KeptNatives.errors(handle));
        synchronized (process) {
            if (state.closed || process.freed) {
                failAll(process, closedFailure());
                return false;
            }
            if (head.abandoned) {
                process.queue.remove(head);
            } else {
                finish(process, head, new AnalysisException(AnalysisException.Reason.ENDED,
                        "The kept analyser ended before its answer was whole ("
                                + (status >= 0 ? "exit status " + status : "no exit status known") + "): \""
                                + commandLine + "\"", status, errors));
            }
            process.broken = true;
        }
        return false;
    }

    /** Completes text, with failure or its answer; it leaves the queue, and its thread is woken. Under the monitor. */
    private static void finish(Process process, InFlight text, Throwable failure) {
        text.failure = failure;
        text.done = true;
        process.queue.remove(text);
        if (text.onDone != null) process.completed.add(text);
        process.notifyAll();
    }

    /** Fails every text in flight with failure, and ends the process. Under the monitor. */
    private void failAll(Process process, AnalysisException failure) {
        for (InFlight text : new ArrayList<>(process.queue)) {
            if (!text.abandoned) finish(process, text, failure);
        }
        process.queue.clear();
        breakProcess(process);
    }

    private String decodeErrors(byte[] bytes) {
        if (bytes == null || bytes.length == 0) return "";
        String text = new String(bytes, charset);
        if (errorLines != null) {
            for (String line : text.split("\r?\n", -1)) {
                if (!line.isEmpty()) errorLines.accept(line);
            }
        }
        return text;
    }

    private AnalysisException interruptedFailure() {
        return new AnalysisException(AnalysisException.Reason.INTERRUPTED,
                "The thread was interrupted while the kept analyser answered: \"" + commandLine + "\"");
    }

    private AnalysisException closedFailure() {
        return new AnalysisException(AnalysisException.Reason.CLOSED, "The kept analyser's instance is closed: \""
                + commandLine + "\"");
    }
}
