/**
 * Texts analysed by an external analyser program: {@link org.quendrix.Analyser}
 * for programs (instances with a folder, command line, time limit and
 * charset of their own, failures as {@link org.quendrix.AnalysisException}s),
 * and {@link org.quendrix.Quendrix}, the static API of the library's native
 * methods. {@link org.quendrix.NativeLoader} loads the native library, which
 * the first use of either does by itself. {@link org.quendrix.Kept} keeps an
 * analyser running for many texts, such as MeCab, hunspell or lttoolbox:
 *
 * <pre>{@code
 * try (Analyser mecab = Analyser.builder().commandLine(List.of("mecab"))
 *         .charset(StandardCharsets.UTF_8).kept(Kept.lineEnd("EOS")).build()) {
 *     System.out.println(mecab.analyse("すもももももももものうち").lines());
 * }
 * }</pre>
 */
package org.quendrix;
