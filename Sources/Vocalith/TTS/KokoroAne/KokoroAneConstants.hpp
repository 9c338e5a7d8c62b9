#pragma once

#include <cstdint>
#include <string_view>

// The fixed numbers and names of the Kokoro engine.
namespace vocalith::KokoroAneConstants {

inline constexpr int64_t sampleRate = 24000;
inline constexpr int32_t bosTokenId = 0;
inline constexpr int32_t eosTokenId = 0;
inline constexpr int64_t maxInputTokens = 512;
// The longest phoneme string, in characters, that the vocabulary encodes.
inline constexpr int64_t maxPhonemeLength = 510;
inline constexpr int64_t voicePackRows = 510;
inline constexpr int64_t voicePackCols = 256;
// Style vectors reach the stages as Float16, whose largest finite value is 65504: a larger style
// value arrives as infinity and every sample comes out NaN.
inline constexpr float maxStyleMagnitude = 65504.0f;
// Cap on the sum of predicted token durations.
inline constexpr int64_t maxAcousticFrames = 2000;
inline constexpr float defaultSpeed = 1.0f;
inline constexpr std::string_view defaultVoice = "af_heart";
inline constexpr std::string_view defaultVoiceMandarin = "zf_001";
inline constexpr std::string_view defaultVoiceJapanese = "jf_alpha";

// The Mandarin front end's assets; each remote name equals its local name.
inline constexpr std::string_view g2pSubdir = "g2p";
inline constexpr std::string_view g2pPinyinSingleFile = "pinyin_single.bin";
inline constexpr std::string_view g2pPinyinSingleRemoteFile = "pinyin_single.bin";
inline constexpr std::string_view g2pPinyinPhrasesFile = "pinyin_phrases.bin";
inline constexpr std::string_view g2pPinyinPhrasesRemoteFile = "pinyin_phrases.bin";
inline constexpr std::string_view g2pRemoteRepo = "Brackwater/kokoro-82m-coreml";
inline constexpr std::string_view g2pRemoteSubdir = "ANE-zh/assets";
inline constexpr std::string_view jiebaHmmStartFile = "jieba_hmm_start.bin";
inline constexpr std::string_view jiebaHmmStartRemoteFile = "jieba_hmm_start.bin";
inline constexpr std::string_view jiebaHmmTransFile = "jieba_hmm_trans.bin";
inline constexpr std::string_view jiebaHmmTransRemoteFile = "jieba_hmm_trans.bin";
inline constexpr std::string_view jiebaHmmEmitFile = "jieba_hmm_emit.bin";
inline constexpr std::string_view jiebaHmmEmitRemoteFile = "jieba_hmm_emit.bin";
inline constexpr std::string_view g2pwSubdir = "g2pw";
inline constexpr std::string_view g2pwModelBundle = "g2pw.mlmodelc";
inline constexpr std::string_view g2pwVocabFile = "vocab.txt";
inline constexpr std::string_view g2pwVocabRemoteFile = "vocab.txt";
inline constexpr std::string_view g2pwPolyphonicCharsFile = "POLYPHONIC_CHARS.txt";
inline constexpr std::string_view g2pwPolyphonicCharsRemoteFile = "POLYPHONIC_CHARS.txt";
inline constexpr std::string_view g2pwRemoteSubdir = "ANE-zh/g2pw";

}  // namespace vocalith::KokoroAneConstants
