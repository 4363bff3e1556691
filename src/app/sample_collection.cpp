/*
 * Builds the bundled sample database. Each UTF-8 quatrain in the array becomes one row of the
 * table "lyrics", numbered from 1 in array order. Its text is converted to cp1256 and its line
 * breaks are turned into CR LF. A fresh database is built on each call.
 */
#include "app/sample_collection.h"

#include <string>

#include "platform/codepage.h"

namespace koralt::app {
namespace {

// Short quatrains written for this program; one line per verse, stored here
// as UTF-8 and turned into cp1256 when the collection is built.
const char* const kSampleQuatrains[] = {
    "باران به سحر بر سر گلزار آمد\n"
    "بلبل ز خموشی به سر کار آمد\n"
    "گفتم که بهار از چه چنین خندان است\n"
    "گفتا که دل خسته به دیدار آمد",

    "از کوچه شب چراغ مهتاب گذشت\n"
    "چون قصه عمر ما که در خواب گذشت\n"
    "ای دوست مپرس از من و روز وصال\n"
    "کاین قافله آرام‌تر از آب گذشت",

    "دریا به شب از ماه سخن می‌گوید\n"
    "موجی ز دل راه سخن می‌گوید\n"
    "خاموش نشین که در سکوت سحری\n"
    "هر برگ به آگاه سخن می‌گوید",

    "دیشب دل من به یاد یاران می‌سوخت\n"
    "چون شمع میان شام باران می‌سوخت\n"
    "صبح آمد و دیدم که در آن خلوت سرد\n"
    "تنها نه دلم، که شاخساران می‌سوخت",

    "از کوه بلند تا به دریا رفتم\n"
    "با قافله ستاره تنها رفتم\n"
    "هر جا که نشان عشق دیدم گفتم\n"
    "این است رهی که من به فردا رفتم",

    "نان و نمک و پیاله‌ای چای و کتاب\n"
    "یک پنجره رو به باغ و آواز رباب\n"
    "گر دست دهد مرا در این عمر کوتاه\n"
    "دیگر نکنم شکایت از چرخ و سراب",

    "ای ماه که مانده‌ای پس ابر نهان\n"
    "بیرون آ و ببین دل سرگردان\n"
    "یک لحظه بتاب بر سر کوچه ما\n"
    "تا باز شود گره ز کار جهان",

    "هر دانه که در خاک سیه پنهان شد\n"
    "روزی به بهار خوشه‌ای خندان شد\n"
    "غمگین مشو از شب که در آغوش شب است\n"
    "آن صبح که بر دامن ما باران شد",

    "گفتم به چنار پیر کای یار کهن\n"
    "از عمر دراز خود بگو یک دو سخن\n"
    "خندید و به باد داد برگی زرین\n"
    "این بود تمام قصه از سر تا بن",

    "ای دل تو مرنج اگر جهان ناهموار است\n"
    "هر شاخه گل که هست با آن خار است\n"
    "بنشین و ببین که از پس هر شب تار\n"
    "خورشید به انتظار ما بیدار است",

    "آهسته بیا که خواب گل سنگین است\n"
    "این باغ هنوز خسته و غمگین است\n"
    "با خود بنشان بر لب جو لبخندی\n"
    "کاین فصل به لبخند تو رنگین است",

    "چون آب روان گذر کن از سنگ و گیاه\n"
    "هرگز منشین خسته در نیمه راه\n"
    "آن کس که به جستجوی دریا برخاست\n"
    "آخر برسد به روشنی چون ماه",

    "ژاله به سپیده بر گل و سبزه نشست\n"
    "پروانه به شوق از قفس خواب برست\n"
    "گفتم که چه زود می‌رود عمر بهار\n"
    "گل گفت که عمر ماست یک لحظه و بس",
};

// Puts a CR before each LF and copies everything else, so "a\nb" becomes "a\r\nb". A CR already
// present is not checked, so "\r\n" would become "\r\r\n".
std::string WithCrLf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

std::shared_ptr<TMemoryDatabase> MakeSampleDatabase() {
  TMemoryTable lyrics;
  lyrics.FieldNames = {"number", "poem"};
  int number = 0;
  for (const char* poem : kSampleQuatrains) {
    // The counter is incremented before use, so the 13 rows get the decimal strings "1" to "13".
    // WithCrLf runs on the converted bytes.
    lyrics.Rows.push_back({std::to_string(++number), WithCrLf(platform::Utf8ToCp1256Lossy(poem))});
  }
  auto database = std::make_shared<TMemoryDatabase>();
  // lyrics is moved into the database and not used afterwards.
  database->AddTable("lyrics", std::move(lyrics));
  return database;
}

}  // namespace koralt::app
