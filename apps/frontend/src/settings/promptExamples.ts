// What each built-in prompt writes, shown under "See an example". All six
// are about the same invented meeting, so the layouts can be compared.
export const PROMPT_EXAMPLES: Readonly<Record<string, string>> = {
  'builtin:tamsu': `**TL;DR.** The pilot ships on March 14, the legacy CSV exporter is retired after the pilot, and pricing waits for the April review.

## Action items
- Confirm the ship date with the pilot customer — *Priya* (Mar 3)
- Write the exporter retirement notice — *Marco* (Mar 7)

## Decisions
- The pilot ships on March 14.
- The legacy exporter is retired once the pilot is live.

## Open questions
- Do pilot customers get the launch price?

## Key topics
- Pilot ship date
- Legacy exporter
- Pricing (parked)`,
  'builtin:zoom': `**Summary.** The team fixed the pilot's ship date, agreed to retire the legacy exporter and parked pricing until April.

## Pilot ship date
Priya walked through the remaining work and the team settled on March 14, with a buffer week kept for the customer's sign-off.

## Legacy exporter
Marco showed that almost nobody uses the old CSV exporter; the team agreed to retire it once the pilot is live.

## Action items
- Priya: confirm the ship date with the customer.
- Marco: write the retirement notice.`,
  'builtin:otter': `**Chapter summary.** The meeting opened on the pilot's schedule, moved to the legacy exporter and closed by putting pricing off until April.

## Pilot schedule
- March 14 is the ship date.
- One buffer week for the customer's sign-off.

## Legacy exporter
- Usage is close to zero.
- Retired after the pilot.

## Action items
- Priya: confirm the date with the customer.
- Marco: draft the retirement notice.`,
  'builtin:pm': `**Summary.** You kept the meeting on its agenda and got a firm ship date, but the pricing question left without an owner.

## Strengths
- You asked for a date, not a range, when the pilot came up.
- You summarised the exporter decision before moving on.

## Improvements
- Give the parked pricing question an owner and a date.
- Check the buffer week against the customer's calendar before committing.`,
  'builtin:consultant': `**Summary.** You framed the exporter decision well in terms of cost, yet the pricing discussion ended without a hypothesis to test.

## Strengths
- You tied retiring the exporter to the support hours it costs.
- You separated decisions from open questions at the end.

## Improvements
- Bring one pricing option with numbers to the April review.
- State the pilot's success criteria before fixing its date.`,
  'builtin:teamlead': `**Summary.** You gave Priya and Marco clear ownership and kept the tone easy, though Marco's concern about the buffer week went unanswered.

## Strengths
- You thanked Marco for the exporter usage figures.
- You let Priya present her own plan.

## Improvements
- Come back to Marco's worry about the buffer week.
- Agree when the team next meets on pricing.`,
};
