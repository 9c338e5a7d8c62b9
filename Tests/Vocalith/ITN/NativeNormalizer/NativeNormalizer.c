/* A tiny stand-in for the optional native text normaliser, built only for tests, in three
 * forms: complete, without "nemo_version" (NO_VERSION) and without the sentence-level
 * functions (NO_SENTENCE). Its working is deliberately simple and observable:
 *   - word level: the number words one to ten become digits, and custom rules replace whole
 *     words; a text holding the word "null" gives NULL;
 *   - sentence level: as word level, and "a dot b" becomes "a.b";
 *   - with a maximum span of 0 tokens nothing is converted.
 * Every returned string is counted until it comes back through nemo_free_string. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define MAX_RULES 16
#define MAX_WORD 64

static char rule_spoken[MAX_RULES][MAX_WORD];
static char rule_written[MAX_RULES][MAX_WORD];
static uint32_t rule_total = 0;
static int outstanding = 0;

static const char* const number_words[] = {"one", "two", "three", "four", "five",
                                           "six", "seven", "eight", "nine", "ten"};
static const char* const digits[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"};

static const char* written_form(const char* word, size_t length) {
    for (uint32_t i = 0; i < rule_total; ++i) {
        if (strlen(rule_spoken[i]) == length && strncmp(rule_spoken[i], word, length) == 0) return rule_written[i];
    }
    for (int i = 0; i < 10; ++i) {
        if (strlen(number_words[i]) == length && strncmp(number_words[i], word, length) == 0) return digits[i];
    }
    return NULL;
}

static int holds_word(const char* text, const char* word) {
    const size_t length = strlen(word);
    for (const char* at = strstr(text, word); at != NULL; at = strstr(at + 1, word)) {
        const int starts = at == text || at[-1] == ' ';
        const int ends = at[length] == '\0' || at[length] == ' ';
        if (starts && ends) return 1;
    }
    return 0;
}

/* Word by word through the text, separators kept; "dot" between two words joins them. */
static char* convert(const char* text, int sentence, int enabled) {
    if (holds_word(text, "null")) return NULL;
    char* out = malloc(strlen(text) * MAX_WORD + 1);
    size_t used = 0;
    for (const char* at = text; *at != '\0';) {
        if (*at == ' ') {
            if (sentence && enabled && strncmp(at, " dot ", 5) == 0 && used > 0) {
                out[used++] = '.';
                at += 5;
                continue;
            }
            out[used++] = *at++;
            continue;
        }
        size_t length = strcspn(at, " ");
        const char* written = enabled ? written_form(at, length) : NULL;
        const char* source = written != NULL ? written : at;
        const size_t count = written != NULL ? strlen(written) : length;
        memcpy(out + used, source, count);
        used += count;
        at += length;
    }
    out[used] = '\0';
    ++outstanding;
    return out;
}

char* nemo_normalize(const char* text) { return convert(text, 0, 1); }

void nemo_free_string(char* text) {
    if (text == NULL) return;
    --outstanding;
    free(text);
}

#ifndef NO_VERSION
const char* nemo_version(void) { return "test-normalizer 1.0"; }
#endif

#ifndef NO_SENTENCE
char* nemo_normalize_sentence(const char* text) { return convert(text, 1, 1); }

char* nemo_normalize_sentence_with_max_span(const char* text, uint32_t max_span) {
    return convert(text, 1, max_span > 0);
}
#endif

void nemo_add_rule(const char* spoken, const char* written) {
    if (rule_total == MAX_RULES || strlen(spoken) >= MAX_WORD || strlen(written) >= MAX_WORD) return;
    strcpy(rule_spoken[rule_total], spoken);
    strcpy(rule_written[rule_total], written);
    ++rule_total;
}

int32_t nemo_remove_rule(const char* spoken) {
    for (uint32_t i = 0; i < rule_total; ++i) {
        if (strcmp(rule_spoken[i], spoken) != 0) continue;
        --rule_total;
        memmove(rule_spoken[i], rule_spoken[rule_total], MAX_WORD);
        memmove(rule_written[i], rule_written[rule_total], MAX_WORD);
        return 1;
    }
    return 0;
}

void nemo_clear_rules(void) { rule_total = 0; }

uint32_t nemo_rule_count(void) { return rule_total; }

/* For the tests: strings handed out and not yet released. */
int test_normalizer_outstanding(void) { return outstanding; }
